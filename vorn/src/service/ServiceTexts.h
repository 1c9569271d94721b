// Every fixed text of the service helpers and the statistics registry, in one
// place. The texts are part of the observable behaviour (operators grep logs
// and output for them), so they are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace ServiceText {

// Command-line filter.
constexpr const char* CANNOT_OPEN = "Couldn't open file ";

// Statistics registry.
constexpr const char* STATS_ALREADY_OPEN = "StatsManager stats file already opened";
constexpr const char* STATS_OPENED = "Stat File opened: ";
constexpr const char* STATS_OPEN_FAILED = "StatsManager open failed for ";
constexpr const char* STATS_CLOSE_PRINTING = "StatsManager::close() currently printing stats";
constexpr const char* STATS_MODULE = "Stats Module:";
constexpr const char* STATS_ENABLED = " Enabled: ";
constexpr const char* STATS_HEADER = " Statistics - ";
constexpr const char* STATS_SEPARATOR = "----------------------------------------\n";
constexpr const char* STATS_JUNK = "   ----- Anything after this line is junk!! ----- ";
constexpr const char* STATS_STDOUT = "stdout";
constexpr const char* STATS_ALL = "ALL";

}  // namespace ServiceText
}  // namespace vorn
