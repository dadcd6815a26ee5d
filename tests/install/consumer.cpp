// A C++ program built against the installed package alone
// (find_package(Quorvane)): it installs its own log handler through the
// logger interface and checks that a refused call reaches it.
#include <cstdio>
#include <string>
#include <vector>

#include <quorvane/quorvane.h>
#include <quorvane/quorvane_logger.h>

namespace {

class collecting_handler : public qvn_logger_handler {
public:
    void handle(qvn_log_level level, const char* text) override {
        lines.push_back(qvn_logger::to_string(level) + " " + text);
    }
    std::vector<std::string> lines;
};

}  // namespace

int main() {
    collecting_handler handler;
    qvn_logger::get_logger()->initialize(&handler);

    qvn_error_code code = QVN_ERROR_DATA_NULL;
    qvn_handle h = qvn_initialize_library(nullptr, nullptr, &code, {48000, 480, 2, false, 3});
    bool ok = h != nullptr && code == QVN_ERROR_NONE;
    ok = ok && qvn_create_room(h, 1) == QVN_ERROR_NONE;
    // A second room with the same id is refused and logged.
    const size_t before = handler.lines.size();
    ok = ok && qvn_create_room(h, 1) == QVN_ERROR_INVALID_ROOM_ID;
    const bool refusal_logged = handler.lines.size() > before;
    ok = ok && qvn_destroy_library(h) == QVN_ERROR_NONE;
    qvn_logger::get_logger()->initialize(nullptr);

    if (!ok || !refusal_logged) {
        std::fprintf(stderr, "calls %s, refusal %s\n", ok ? "ok" : "failed",
                     refusal_logged ? "logged" : "not logged");
        return 1;
    }
    std::printf("quorvane %s from C++: ok (%s)\n", qvn_get_version(), handler.lines.back().c_str());
    return 0;
}
