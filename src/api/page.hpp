// The page of a listing that a request asks for with ?limit=N&after=ID: at most N records whose keys are above ID,
// in key order (keyset paging: each page starts after the last key of the one before, so walking the pages gives
// every record once, however the table grows meanwhile). Without either parameter the request asks for the whole
// listing, exactly as before; other parameters are ignored.
//
// A page is the key range (after, upper], where upper is the key of the N-th record above `after`: found first by
// a short query over the listing's keys, so that the next page's link is known before the reply begins, and each
// page ends exactly where the next begins. The last page (no record beyond the N-th above `after`) has no upper
// bound and no link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/refusal.hpp"
#include "platform/web/context.hpp"

namespace selatan::api {

struct Page {
  static constexpr int64_t max_limit = 10'000;

  int64_t limit = 0;  // 0: the whole listing was asked for
  std::optional<int64_t> after;
  std::optional<std::string> cursor;  // read with an opaque `after`: its text as it came
  std::string path;  // the request's own path, which the next page's link repeats

  bool asked() const { return limit > 0; }
  // The lowest key a page holds is above this.
  int64_t lower() const;

  // ?limit and ?after: both optional (limit defaults to max_limit, after to before the first record); each a
  // whole number in its range, given once. A bad value is refused with its text (400). With opaque_after, after
  // is a cursor that the caller reads (api/selection.hpp), kept as its text.
  static Read<Page> read(const web::Context& ctx, bool opaque_after);
  static Read<Page> read(const web::Context& ctx) { return read(ctx, false); }

  // The Link header's value for the page after the one that ends at `upper`.
  std::string next_link(int64_t upper) const;
};

// The key range of one page: (after, upper], upper absent on the last page.
struct KeyRange {
  int64_t after = 0;
  std::optional<int64_t> upper;
  int64_t last() const;  // the range's upper end as a number (the largest key when it has none)
};

}  // namespace selatan::api
