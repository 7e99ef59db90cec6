// Figures of one benchmark run: latency summaries, and a report that prints as aligned text and
// as one JSON object for the comparison script.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tilara::bench {

// Nearest-rank percentiles of signed microsecond values, in milliseconds.
struct LatencySummary {
  std::size_t count = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
};
[[nodiscard]] LatencySummary summarize(std::vector<std::int64_t> micros);

class Report {
 public:
  void add(const std::string& name, double value);
  void addText(const std::string& name, const std::string& value);
  // name_count, name_p50_ms, name_p99_ms, name_max_ms.
  void addLatency(const std::string& name, const LatencySummary& summary);

  void printText(std::ostream& out) const;
  void printJSON(std::ostream& out) const;

 private:
  struct Field {
    std::string name;
    std::string text;  // JSON-ready: a number, or a quoted string
    std::string plain;
  };
  std::vector<Field> fields_;
};

}  // namespace tilara::bench
