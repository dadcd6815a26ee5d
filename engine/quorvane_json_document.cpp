#include "engine/quorvane_json_document.h"

namespace {

// Where the bracket that opens level max_depth + 1 stands. Called only after
// the parser refused that level, so the text before it is valid JSON and
// brackets inside strings are told apart by the quotes and escapes alone.
std::size_t position_of_level(const std::string& text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > max_depth) return i + 1;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return text.size();
}

}  // namespace

quorvane_json_too_deep::quorvane_json_too_deep(int max_depth, std::size_t position)
    : std::runtime_error("objects and arrays nest deeper than " + std::to_string(max_depth) + " levels"),
      byte(position) {}

nlohmann::json quorvane_parse_json_document(const std::string& text, int max_depth) {
    struct too_deep {};
    // The callback sees, for each object or array that opens, how many
    // enclosing ones are open already.
    const nlohmann::json::parser_callback_t limit = [max_depth](int depth, nlohmann::json::parse_event_t event,
                                                               nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= max_depth)
            throw too_deep{};
        return true;
    };
    try {
        return nlohmann::json::parse(text, limit, true, false);
    } catch (const too_deep&) {
        throw quorvane_json_too_deep(max_depth, position_of_level(text, max_depth));
    }
}
