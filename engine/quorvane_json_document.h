// Parsing of the engine's JSON configuration documents (the room-layout file
// and the websocket configuration file) with a bound on their nesting.
//
// The parser itself keeps its own stack, but copying, comparing and
// serialising a document recurse once per level, so a document nested some
// thousands of levels deep would overflow the calling thread's stack later
// on. Neither format needs more than a handful of levels (a room layout: the
// root, "room_list", a layout, "seats", a seat: five), so documents deeper
// than QVN_MAX_JSON_DOCUMENT_DEPTH are refused while they are parsed.
//
// Threading: any thread; no lock. Allocates the document; logs nothing.
#ifndef QUORVANE_JSON_DOCUMENT_H
#define QUORVANE_JSON_DOCUMENT_H

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

// Levels of nested objects and arrays a configuration document may have; the
// root object is level 1. Generous for both formats, with room for members
// the engine ignores.
constexpr int QVN_MAX_JSON_DOCUMENT_DEPTH = 32;

// Thrown for a document that nests deeper than its bound.
class quorvane_json_too_deep : public std::runtime_error {
public:
    quorvane_json_too_deep(int max_depth, std::size_t byte);
    // The 1-based position of the bracket that opens the first level too deep.
    std::size_t byte;
};

// Parses text as one JSON document whose objects and arrays nest at most
// max_depth levels. Throws nlohmann::json::parse_error for text that is not
// JSON and quorvane_json_too_deep for a deeper document, before the parse
// goes any deeper.
nlohmann::json quorvane_parse_json_document(const std::string& text, int max_depth = QVN_MAX_JSON_DOCUMENT_DEPTH);

#endif  // QUORVANE_JSON_DOCUMENT_H
