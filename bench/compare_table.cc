// Medians, quantiles and the aligned table of the side-by-side benchmark.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "compare_harness.h"

namespace kostep::bench {

// Reduces samples to summary figures and lays them out as a text table. FormatTable turns each Row
// into eight text cells through Count, Triple and Amount, measures the columns over all rows, and
// only then pads and joins them. Quantile and Median sort a copy, so the caller's sample order
// survives, and empty input gives 0.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank, then made zero-based: 10 values at q 0.95 give ceil(9.5) = 10, so index 9, the
  // largest. The clamp below covers q above 1.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  if (rank > 0) --rank;
  return v[std::min(rank, v.size() - 1)];
}

double Samples::Median() const {
  if (v.empty()) return 0;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  const size_t m = s.size() / 2;
  // An even count averages the two middle values: 1, 2, 3, 4 give m = 2 and (2 + 3) / 2 = 2.5.
  return s.size() % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}
double Samples::Min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double Samples::Max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

namespace {

// Times come in seconds and are scaled by size: 0.0125 prints as 12.500 ms.
std::string Amount(double x, Unit unit) {
  char buf[32];
  if (unit == Unit::kBytes) {
    (void)std::snprintf(buf, sizeof buf, "%.1f MiB", x / (1024.0 * 1024.0));
  } else if (x >= 1.0) {
    (void)std::snprintf(buf, sizeof buf, "%.3f s", x);
  } else if (x >= 1e-3) {
    (void)std::snprintf(buf, sizeof buf, "%.3f ms", x * 1e3);
  } else {
    (void)std::snprintf(buf, sizeof buf, "%.2f us", x * 1e6);
  }
  return buf;
}

// Shortens only exact multiples, so no digits are lost: 2000 gives 2k, 1500000 gives 1500k, and
// 1500 stays as it is.
std::string Count(uint64_t n) {
  if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
  if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
}

std::string Triple(const Samples& s, Unit unit) {
  if (s.empty()) return "-";
  return Amount(s.Median(), unit) + " (" + Amount(s.Min(), unit) + " .. " + Amount(s.Max(), unit) +
         ")";
}

}  // namespace

std::string FormatTable(const std::vector<Row>& rows) {
  const std::vector<std::string> head = {"workload",
                                         "N",
                                         "ours median (min .. max)",
                                         "SQLite median (min .. max)",
                                         "ours/SQLite",
                                         "goal",
                                         "limit",
                                         "ours/limit"};
  std::vector<std::vector<std::string>> cells;
  cells.push_back(head);
  for (const Row& r : rows) {
    std::vector<std::string> c;
    c.push_back(r.workload);
    c.push_back(Count(r.n));
    c.push_back(Triple(r.ours, r.unit));
    c.push_back(Triple(r.sqlite, r.unit));
    char buf[64];
    if (!r.ours.empty() && !r.sqlite.empty() && r.sqlite.Median() > 0) {
      const double ratio = r.ours.Median() / r.sqlite.Median();
      // Lower is better, and a negative goal means none: ratio 0.8 against a goal of 0.5 prints
      // 0.800 MISS.
      const bool met = r.goal_ratio < 0 || ratio <= r.goal_ratio;
      (void)std::snprintf(buf, sizeof buf, "%.3f%s", ratio, met ? "" : " MISS");
      c.push_back(buf);
    } else {
      c.push_back("-");
    }
    c.push_back(r.goal.empty() ? "-" : r.goal);
    // A negative limit means none. Both branches must add two cells, because width has one entry
    // per heading.
    if (r.limit >= 0) {
      c.push_back(Amount(r.limit, r.unit));
      // A zero limit gives ratio 0 instead of a division by zero.
      const double ratio = r.limit > 0 ? r.ours.Median() / r.limit : 0.0;
      const bool met = r.goal_limit < 0 || ratio <= r.goal_limit;
      (void)std::snprintf(buf, sizeof buf, "%.2f%s", ratio, met ? "" : " MISS");
      c.push_back(r.ours.empty() ? "-" : buf);
    } else {
      c.push_back("-");
      c.push_back("-");
    }
    cells.push_back(c);
  }
  std::vector<size_t> width(head.size(), 0);
  for (const auto& c : cells) {
    for (size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i].size());
  }
  std::string out;
  for (size_t row = 0; row < cells.size(); ++row) {
    for (size_t i = 0; i < cells[row].size(); ++i) {
      const std::string& s = cells[row][i];
      const bool left = i == 0;
      // The subtraction cannot wrap, as width holds the longest cell of the column, heading
      // included.
      std::string pad(width[i] - s.size(), ' ');
      out += left ? s + pad : pad + s;
      out += i + 1 < cells[row].size() ? "  " : "\n";
    }
    if (row == 0) {
      size_t total = 0;
      for (size_t w : width) total += w + 2;
      // The last column has no gap after it: widths 8 and 3 would give 10 + 5 - 2 = 13 dashes.
      out += std::string(total - 2, '-') + "\n";
    }
  }
  std::string notes;
  for (const Row& r : rows) {
    if (!r.note.empty()) notes += "  " + r.workload + " " + Count(r.n) + ": " + r.note + "\n";
  }
  if (!notes.empty()) out += "limits:\n" + notes;
  return out;
}

}  // namespace kostep::bench
