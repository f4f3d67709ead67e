// The diagnostic log on standard error: " <local time> -  LEVEL -  message".
// Nothing depends on it; it explains what the status lines leave out.
#pragma once

#include <iosfwd>
#include <string_view>

namespace kv {

enum class LogLevel { Debug, Info, Warning, Error };

void log_line(LogLevel level, std::string_view message);
inline void log_debug(std::string_view m) { log_line(LogLevel::Debug, m); }
inline void log_info(std::string_view m) { log_line(LogLevel::Info, m); }
inline void log_warning(std::string_view m) { log_line(LogLevel::Warning, m); }
inline void log_error(std::string_view m) { log_line(LogLevel::Error, m); }

// Lines below this level are dropped (default: Info).
void set_log_level(LogLevel level);
LogLevel log_level();
// Redirects the log (tests capture it); nullptr restores standard error.
void set_log_stream(std::ostream* out);
// Writes lines that are already in the log's form as they are (a batch
// passes on the log of its worker processes).
void write_log_text(std::string_view text);

}  // namespace kv
