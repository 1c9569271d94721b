// Fixed texts of the service layer's statistics registry.
#pragma once

namespace vorn {
namespace service_texts {

// Each k-constant here has the same characters as the matching STATS_ text in ServiceText, eleven
// for eleven, so a log line matches either name.
constexpr const char kStatsAlreadyOpen[] = "StatsManager stats file already opened";
constexpr const char kStatsOpened[] = "Stat File opened: ";
constexpr const char kStatsOpenFailed[] = "StatsManager open failed for ";
constexpr const char kStatsClosePrinting[] = "StatsManager::close() currently printing stats";
constexpr const char kStatsModule[] = "Stats Module:";
constexpr const char kStatsEnabled[] = " Enabled: ";
constexpr const char kStatsHeader[] = " Statistics - ";
// Carries its own newline, so nothing needs to end the line after it.
constexpr const char kStatsSeparator[] = "----------------------------------------\n";
constexpr const char kStatsJunk[] = "   ----- Anything after this line is junk!! ----- ";
constexpr const char kStatsStdout[] = "stdout";
constexpr const char kStatsAll[] = "ALL";

}  // namespace service_texts
}  // namespace vorn
