// Percentiles and the two forms of the report.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>

namespace tilara::bench {

namespace {

// Reduces latency samples to summary figures, and collects named figures that print as aligned
// text or as one JSON object. Each figure is formatted once, when it is added, into a JSON-ready
// string and a plain one, so both printers merely lay out stored strings in the order of the add
// calls. A repeated name is not merged: it appears twice in both forms.
double rankMs(const std::vector<std::int64_t>& sorted, double fraction) {
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  // Ranks count from 1: ten samples give rank 5 and index 4 for 0.50, rank 10 and index 9 for
  // 0.99.
  const std::size_t index = rank == 0 ? 0 : rank - 1;
  return static_cast<double>(sorted[std::min(index, sorted.size() - 1)]) / 1000.0;
}

std::string number(double value) {
  char text[64];
  // Whole values print bare, so 12 gives "12" while 12.5 gives "12.500".
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.3f", value);
  }
  return text;
}

std::string jsonQuoted(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    // The cast matters where char is signed: UTF-8 bytes would be negative and be escaped as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

LatencySummary summarize(std::vector<std::int64_t> micros) {
  LatencySummary summary;
  summary.count = micros.size();
  if (micros.empty()) return summary;
  std::sort(micros.begin(), micros.end());
  summary.p50Ms = rankMs(micros, 0.50);
  summary.p99Ms = rankMs(micros, 0.99);
  summary.maxMs = static_cast<double>(micros.back()) / 1000.0;
  return summary;
}

void Report::add(const std::string& name, double value) {
  // JSON has no NaN or infinity, so these become null.
  const std::string text = std::isfinite(value) ? number(value) : "null";
  fields_.push_back({name, text, text});
}

void Report::addText(const std::string& name, const std::string& value) {
  fields_.push_back({name, jsonQuoted(value), value});
}

void Report::addLatency(const std::string& name, const LatencySummary& summary) {
  add(name + "_count", static_cast<double>(summary.count));
  add(name + "_p50_ms", summary.p50Ms);
  add(name + "_p99_ms", summary.p99Ms);
  add(name + "_max_ms", summary.maxMs);
}

void Report::printText(std::ostream& out) const {
  std::size_t width = 0;
  for (const auto& f : fields_) width = std::max(width, f.name.size());
  for (const auto& f : fields_) {
    out << std::left << std::setw(static_cast<int>(width)) << f.name << "  " << f.plain << "\n";
  }
}

void Report::printJSON(std::ostream& out) const {
  out << "{";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    out << (i == 0 ? "" : ", ") << jsonQuoted(fields_[i].name) << ": " << fields_[i].text;
  }
  out << "}\n";
}

}  // namespace tilara::bench
