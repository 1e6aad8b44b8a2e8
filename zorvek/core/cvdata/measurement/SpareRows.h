#ifndef ZORVEK_CORE_CVDATA_MEASUREMENT_SPAREROWS_H
#define ZORVEK_CORE_CVDATA_MEASUREMENT_SPAREROWS_H

#include <cstddef>
#include <utility>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Row buffers that a record's lists of rows (Jacobian rows, hypothesis lists) gave up, handed
// back when a list grows again, so that a record reset and refilled at every evaluation keeps
// its row storage instead of allocating it anew. A row handed back is empty, as a new row is.
// Copies start without spare rows: what a record holds is its lists, not this storage.
class SpareRows {
public:
  typedef std::vector<std::vector<double>> Rows;

  SpareRows() = default;
  SpareRows(const SpareRows&) {}
  SpareRows& operator=(const SpareRows&) { return *this; }
  SpareRows(SpareRows&&) noexcept = default;
  SpareRows& operator=(SpareRows&&) noexcept = default;

  // rows.clear(), keeping the rows' buffers here.
  void clear(Rows& rows) {
    for (std::vector<double>& r : rows) mRows.push_back(std::move(r));
    rows.clear();
  }

  // rows.resize(n): rows beyond n go here; new rows are empty and reuse buffers kept here.
  void resize(Rows& rows, size_t n) {
    while (rows.size() > n) {
      mRows.push_back(std::move(rows.back()));
      rows.pop_back();
    }
    while (rows.size() < n) {
      if (mRows.empty()) {
        rows.emplace_back();
      } else {
        rows.push_back(std::move(mRows.back()));
        mRows.pop_back();
        rows.back().clear();
      }
    }
  }

private:
  Rows mRows;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
