#include "engine/quorvane_logger.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <vector>

namespace {
// The console handler; it outlives every logger call made during static
// destruction because it has no state to destroy.
qvn_logger_handler g_handler;
}  // namespace

struct qvn_logger_factory {
    static qvn_logger* make() { return new qvn_logger(); }
};

namespace {
// Owned for the life of the process; released at exit.
std::shared_ptr<qvn_logger> pLogger;
std::once_flag logger_once;
}  // namespace

qvn_logger_handler::~qvn_logger_handler() = default;

void qvn_logger_handler::handle(qvn_log_level level, const char* text) {
    char time_text[32] = {0};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(time_text, sizeof time_text, "%a, %d.%m.%Y %H:%M:%S", &local);
    std::ostringstream line;
    line << "[Quorvane] [" << time_text << "] [" << qvn_logger::to_string(level) << "]: " << text
         << "\n";
    const std::string out = line.str();
    std::fwrite(out.data(), 1, out.size(), stdout);
}

qvn_logger::qvn_logger() : handler(&g_handler) {}

qvn_logger::~qvn_logger() = default;

qvn_logger* qvn_logger::get_logger() {
    std::call_once(logger_once, [] { pLogger.reset(qvn_logger_factory::make()); });
    return pLogger.get();
}

std::string qvn_logger::to_string(qvn_log_level level) {
    switch (static_cast<int>(level)) {
        case QVN_LOG_VERBOSE: return "VERBOSE";
        case QVN_LOG_DEBUG: return "DEBUG";
        case QVN_LOG_INFO: return "INFO";
        case QVN_LOG_WARNING: return "WARNING";
        default: return "ERROR";
    }
}

void qvn_logger::initialize(qvn_logger_handler* new_handler) {
    std::lock_guard<std::mutex> lock(mutex);
    handler = new_handler ? new_handler : &g_handler;
}

void qvn_logger::set_enabled(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    enabled = on;
}

void qvn_logger::set_log_level(qvn_log_level level) {
    std::lock_guard<std::mutex> lock(mutex);
    minimum_level = static_cast<int>(level);
}

bool qvn_logger::is_enabled() {
    std::lock_guard<std::mutex> lock(mutex);
    return enabled;
}

int qvn_logger::get_log_level() {
    std::lock_guard<std::mutex> lock(mutex);
    return minimum_level;
}

std::string qvn_vformat(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return std::string();
    std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    return std::string(text.data(), static_cast<size_t>(length));
}

void qvn_logger::log(qvn_log_level level, const char* format, ...) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!enabled || static_cast<int>(level) < minimum_level) return;
    va_list args;
    va_start(args, format);
    const std::string text = qvn_vformat(format, args);
    va_end(args);
    handler->handle(level, text.c_str());
}
