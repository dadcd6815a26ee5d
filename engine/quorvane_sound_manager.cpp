/*
 * Builds and tears down one library instance. The constructor checks the audio configuration
 * before anything is acquired. It then loads the room layouts, either strictly or falling back to
 * a built-in document, builds the websocket server and runs the process-wide DSP set-up once.
 * Last, it stores the configuration in common, derives the filter sizes from it and initialises
 * the shared HRTF spectra and cross-talk data. Any throw after the check is undone in the
 * constructor's own handler, and the destructor releases the same resources with the rooms first.
 */
#include "engine/quorvane_sound_manager.h"

#include <mutex>

#include "effects/quorvane_mixer_3d.h"
#include "effects/qvn_hrtf_spectra.h"
#include "effects/quorvane_xtc.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_file_reader.h"
#include "engine/quorvane_json_document.h"
#include "engine/quorvane_logger.h"
#include "engine/quorvane_room.h"
#include "engine/quorvane_room_layout.h"
#include "websocket/qvn_websocket_server.h"

namespace {

// One-time set-up of the signal-processing layer, shared by every instance.
std::mutex ipp_lock;
// Set once the first instance has run qvn_dsp_initialize and never reset, so later instances,
// including ones built after earlier ones were destroyed, skip the set-up.
bool ipp_init = false;  // guarded by ipp_lock

// Logged whenever an instance ends up without a websocket server; the strict null-path case
// appends a period through its format.
constexpr const char* WEBSOCKET_FUNCTIONS_LINE =
    "The library will work properly except qvn_enable_websockets and qvn_send_custom_websocket_event";

// Reads the text of the room-layout file. A path that cannot be opened or
// names no regular file (a FIFO, which is never waited on, a directory, a
// device) throws QVN_ERROR_FILE_NOT_FOUND at ERROR (tolerant: -9990 at
// WARNING, a code never reported); a file too large for a layout document
// throws QVN_ERROR_ROOM_CONFIGURATION. The strict and the tolerant reading
// word their lines slightly differently.
std::string read_room_layout_text(const char* path, bool tolerant) {
    const qvn_log_level level = tolerant ? QVN_LOG_WARNING : QVN_LOG_ERROR;
    std::string text;
    std::string reason;
    bool opened = false;
    // Reports a code, a reason text and whether the path could be opened at all; the byte limit
    // passed here is the one the oversized-file fault comes from.
    const qvn_error_code code =
        quorvane_read_regular_file(path, "a room configuration file", 0,
                                   quorvane_sound_manager::MAX_ROOM_LAYOUT_FILE_BYTES, &text, &reason, &opened);
    if (code == QVN_ERROR_NONE) return text;
    // Every code other than success and not-found becomes a room-configuration fault carrying the
    // reader's reason.
    if (code != QVN_ERROR_FILE_NOT_FOUND)
        throw quorvane_exception(level, QVN_ERROR_ROOM_CONFIGURATION, "%s cannot be read: %s.", path, reason.c_str());
    const qvn_error_code not_found_code = tolerant ? QVN_ERROR_INVALID_VALUE : QVN_ERROR_FILE_NOT_FOUND;
    const char* check = tolerant ? "Please check the path to your room configuration file is correct"
                                 : "Please check if the path to your room configuration file is correct.";
    // Not opened means the path itself failed; opened but still not-found means it named something
    // other than a regular file, so the reason is quoted.
    if (!opened)
        throw quorvane_exception(level, not_found_code, "%s does not exist. %s", path, check);
    throw quorvane_exception(level, not_found_code, "%s cannot be read: %s. %s", path, reason.c_str(), check);
}

// Quality 1 to 5, already checked by check_configuration, gives 512, 1024, 2048, 4096 or 8192
// taps.
int hrir_length_for_quality(int quality) { return 512 << (quality - 1); }

// Returns 1 for any value up to 1; for the accepted blocks, 480 and 512 give 512, and 960 and 1024
// give 1024.
int smallest_power_of_two_at_least(int value) {
    int power = 1;
    while (power < value) power <<= 1;
    return power;
}

}  // namespace

// Holds what init_room_layouts and both loaders need: an object with 'room_list' and a 'default'
// naming its only entry, so loading it always sets default_layout. Its one layout has id 1 and a
// single seat at the origin.
nlohmann::json quorvane_fallback_room_layout_document() {
    return nlohmann::json{
        {"default", "fallback_layout"},
        {"room_list",
         {{"fallback_layout",
           {{"allowParticipantStacking", true},
            {"centerPoint", {{"x", 0}, {"y", 0}, {"z", 0}}},
            {"desc", "This is the fallback room layout when your custom room layout file is missing or corrupted"},
            {"id", 1},
            {"openRoom", true},
            {"seats", nlohmann::json::array({{{"x", 0}, {"y", 0}, {"z", 0}}})}}}}}};
}

// rooms is given 256 buckets up front.
quorvane_sound_manager::quorvane_sound_manager(const char* room_layout_path, const char* websocket_config_path,
                                               qvn_library_configuration config, bool tolerant)
    : rooms(256) {
    // Runs outside the try because nothing has been acquired yet, so a bad configuration needs no
    // rollback.
    check_configuration(config);
    try {
        if (tolerant)
            load_room_layouts_tolerant(room_layout_path);
        else
            load_room_layouts_strict(room_layout_path);
        // Built after the layouts, so a strict layout fault never starts a server.
        build_websocket_server(websocket_config_path, tolerant);
        {
            // The lock makes instances built on different threads run the DSP set-up exactly once
            // between them.
            std::lock_guard<std::mutex> lock(ipp_lock);
            if (!ipp_init) {
                qvn_dsp_initialize();
                ipp_init = true;
            }
        }
        // Stored before derive_sizes, which reads the configuration back from common, and before
        // the spectra and cross-talk data are initialised from common.
        common.library_configuration = config;
        derive_sizes();
        qvn_hrtf_spectra::initialize(&common);
        quorvane_xtc::initialize_cross_talk_dataset(&common);
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        qvn_hrtf_spectra::release(&common);
        quorvane_xtc::free_cross_talk_dataset(&common);
        if (websocket_server) {
            websocket_server->stop();
            delete websocket_server;
            websocket_server = nullptr;
        }
        // A strict load that built some layouts before failing leaves them for this call to free.
        clear_room_layouts();
        throw;
    }
}

quorvane_sound_manager::~quorvane_sound_manager() {
    // Rooms go first: each was handed a pointer to a layout, and clear_room_layouts deletes those
    // layouts.
    for (auto& entry : rooms) delete entry.second;
    rooms.clear();
    clear_room_layouts();
    if (websocket_server) {
        websocket_server->stop();
        delete websocket_server;
        websocket_server = nullptr;
    }
    // The registered event managers are only forgotten, not deleted.
    event_managers.clear();
    qvn_hrtf_spectra::release(&common);
    quorvane_xtc::free_cross_talk_dataset(&common);
}

void quorvane_sound_manager::check_configuration(const qvn_library_configuration& config) const {
    const int rate = config.output_sampling_rate;
    if (rate != 8000 && rate != 16000 && rate != 24000 && rate != 32000 && rate != 48000)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_SAMPLE_RATE,
                                 "You provided %i but you must choose a sampling rate of either 8000, 16000, 24000, "
                                 "32000, or 48000",
                                 rate);
    // Only whole blocks of 10 or 20 ms: the resamplers must yield a whole
    // number of frames in both directions (683 frames at 32 kHz would not).
    const int frames = config.output_number_frames;
    // Used only in the message: 80 and 160 at 8 kHz, 480 and 960 at 48 kHz.
    const int ten_ms = static_cast<int>(rate * 0.01);
    const int twenty_ms = static_cast<int>(rate * 0.02);
    const int block = quorvane_block_frames(frames, rate);
    // The equality pins block to frames rescaled to 48 kHz, computed in 64 bits; frames > 0 turns
    // away zero and negative counts. Example: 320 frames at 32 kHz gives 320 × 48000 = 480 × 32000
    // = 15,360,000, so block must be 480 and passes; 256 frames at 24 kHz maps to the accepted
    // 512.
    const bool whole = frames > 0 && static_cast<long long>(frames) * 48000 == static_cast<long long>(block) * rate;
    if (!whole || (block != 480 && block != 512 && block != 960 && block != 1024))
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH,
                                 "You configured number of output frames to %i but you must choose an output number "
                                 "of frames corresponding to 10 or 20 milliseconds in length. Based on your chosen "
                                 "sampling rate of %i this would be either %i frames or %i frames.",
                                 frames, rate, ten_ms, twenty_ms);
    if (config.output_number_channels != 1 && config.output_number_channels != 2)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_NUM_CHANNELS,
                                 "You provided %i but you must choose either 1 or 2 for output number of channels",
                                 config.output_number_channels);
    if (config.spatial_quality < 1 || config.spatial_quality > 5)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_SPATIAL_QUALITY,
                                 "You provided %i but you must choose a spatial quality between 1 and 5",
                                 config.spatial_quality);
}

void quorvane_sound_manager::load_room_layouts_strict(const char* room_layout_path) {
    // A null path means the built-in document, with no line logged.
    if (!room_layout_path) {
        room_layout_document = quorvane_fallback_room_layout_document();
    } else {
        const std::string text = read_room_layout_text(room_layout_path, false);
        try {
            room_layout_document = quorvane_parse_json_document(text);
        } catch (const nlohmann::json::exception&) {
            throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_ROOM_CONFIGURATION, "%s contains invalid JSON data.",
                                     room_layout_path);
        } catch (const quorvane_json_too_deep&) {
            // Deeper than any layout document: refused like other malformed text.
            throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_ROOM_CONFIGURATION, "%s contains invalid JSON data.",
                                     room_layout_path);
        }
    }
    // Type faults of the document, such as a non-string 'default' or a key read while iterating a
    // 'room_list' that is an array, arrive as JSON-library exceptions and are reported as
    // room-configuration faults; quorvane_exception from the checks passes through unchanged.
    try {
        init_room_layouts();
    } catch (const nlohmann::json::exception& e) {
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_ROOM_CONFIGURATION,
                                 "The Room Configuration file could not be read: %s", e.what());
    }
    // Reached when 'default' matches no key of 'room_list', or the list is null.
    if (!default_layout)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_ROOM_CONFIGURATION,
                                 "The Room Configuration file's 'default' property names no room layout");
}

void quorvane_sound_manager::load_room_layouts_tolerant(const char* room_layout_path) {
    try {
        if (!room_layout_path)
            throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE,
                                     "You disabled custom room layouts by using NULL for the room layout file path.");
        // Text that is not JSON, or nested deeper than any layout document,
        // falls back without a line of its own.
        room_layout_document = quorvane_parse_json_document(read_room_layout_text(room_layout_path, true));
        init_room_layouts();
        if (!default_layout)
            throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_ROOM_CONFIGURATION,
                                     "The Room Configuration file's 'default' property names no room layout");
    } catch (const std::exception&) {
        // Nothing of a failed reading stays reachable: the dump and the
        // layouts found by id must agree.
        clear_room_layouts();
        // Loaded outside the try, so a fault in the fallback itself reaches the constructor's
        // handler.
        room_layout_document = quorvane_fallback_room_layout_document();
        init_room_layouts();
        qvn_logger::get_logger()->log(QVN_LOG_WARNING,
                                      "The library will still function but it will use the fallback room layout");
    }
}

void quorvane_sound_manager::init_room_layouts() {
    // Both checks run before any layout is built, so a rejected document adds nothing to
    // room_layouts.
    if (!room_layout_document.is_object() || !room_layout_document.contains("room_list"))
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_ROOM_CONFIGURATION,
                                 "The Room Configuration file is missing the 'room_list' property");
    if (!room_layout_document.contains("default"))
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_ROOM_CONFIGURATION,
                                 "The Room Configuration file is missing its 'default' property");
    // get<std::string> throws a JSON type error when 'default' is not a string.
    const std::string default_name = room_layout_document["default"].get<std::string>();
    const nlohmann::json& room_list = room_layout_document["room_list"];
    // A null list builds no layouts and leaves default_layout null, which both loaders then
    // refuse.
    if (!room_list.is_null()) {
        // Layouts are appended without clearing earlier ones, so a second call needs
        // clear_room_layouts first. Ids are not checked for repeats; get_room_layout_by_id returns
        // the first match in this order.
        for (auto it = room_list.begin(); it != room_list.end(); ++it) {
            auto* layout = new quorvane_room_layout(it.key(), it.value());
            room_layouts.push_back(layout);
            if (it.key() == default_name) default_layout = layout;
        }
    }
    // Serialising recurses once per level; the document's parse refused
    // anything deeper than QVN_MAX_JSON_DOCUMENT_DEPTH.
    room_layout_dump = room_layout_document.dump();
}

// Leaves the instance with no layouts, no default and an empty dump, the state init_room_layouts
// appends to.
void quorvane_sound_manager::clear_room_layouts() {
    for (quorvane_room_layout* layout : room_layouts) delete layout;
    room_layouts.clear();
    default_layout = nullptr;
    room_layout_dump.clear();
}

void quorvane_sound_manager::build_websocket_server(const char* websocket_config_path, bool tolerant) {
    // Strict with no path is not fatal: the instance runs without a server after an ERROR line.
    if (!tolerant && !websocket_config_path) {
        qvn_logger::get_logger()->log(QVN_LOG_ERROR, "%s.", WEBSOCKET_FUNCTIONS_LINE);
        return;
    }
    try {
        websocket_server = new qvn_websocket_server(websocket_config_path);
        // The back-pointer is set only once construction has succeeded.
        websocket_server->manager = this;
    } catch (const quorvane_exception&) {
        // Strict rethrows; tolerant logs and keeps websocket_server null. Exceptions of other
        // types leave in either mode.
        if (!tolerant) throw;
        qvn_logger::get_logger()->log(QVN_LOG_WARNING, "%s", WEBSOCKET_FUNCTIONS_LINE);
    } catch (const nlohmann::json::exception& e) {
        if (!tolerant)
            throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_WEBSOCKET_CONFIGURATION,
                                     "The websocket configuration file %s could not be read: %s",
                                     websocket_config_path, e.what());
        qvn_logger::get_logger()->log(QVN_LOG_WARNING, "%s", WEBSOCKET_FUNCTIONS_LINE);
    }
}

void quorvane_sound_manager::derive_sizes() {
    const qvn_library_configuration& config = common.library_configuration;
    const int block = quorvane_block_frames(config.output_number_frames, config.output_sampling_rate);
    const int power = smallest_power_of_two_at_least(block);
    common.hrir_length = hrir_length_for_quality(config.spatial_quality);
    common.fft_size = 2 * power;
    // Example at 48 kHz with 960 frames and quality 1: block 960, power 1024, hrir_length 512 and
    // fft_size 2048. The response is shorter than the block, so filter_length is 1024 and
    // num_partitions is (1024 + 959) / 960 = 2. With quality 3, hrir_length 2048 is kept, giving
    // (2048 + 959) / 960 = 3 partitions.
    common.filter_length = common.hrir_length < block ? power : common.hrir_length;
    // The renderer's delay line advances by one block, so each partition
    // holds block taps of the response.
    common.num_partitions = (common.filter_length + block - 1) / block;
}
