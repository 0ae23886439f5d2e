// Walking a description: groups spliced in place, nested records flattened, marks.
#include "platform/record/describe.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace selatan;

namespace {
// Outer takes this in as a group and View as a nested record, so A and B each turn up twice in a
// walk over a View.
struct Inner {
  int64_t A = 0;
  std::string B;
  static constexpr auto fields() { return std::tuple{record::field("A", &Inner::A), record::field("B", &Inner::B)}; }
};
struct Outer {
  int64_t Id = 0;
  Inner In;
  Time When;
  static constexpr auto fields() {
    // A group gives its own label to its members, while Id and When take the label of the record
    // around them. Inside View's First the walk thus reports First.Id, Inner.A, Inner.B and
    // First.When.
    return std::tuple{record::field("Id", &Outer::Id, "auto;pk"), record::group("Inner", &Outer::In),
                      record::field("When", &Outer::When, "auto_now")};
  }
};
struct View {
  Outer First;
  Inner Second;
  static constexpr auto fields() {
    return std::tuple{record::nested("First", &View::First), record::nested("Second", &View::Second)};
  }
};
}  // namespace

TEST(Describe, FlattensGroupsAndNestedRecordsInOrder) {
  View v;
  std::vector<std::string> seen;
  // The value arrives by reference in its own type, so the visitor must compile for int64_t,
  // std::string and Time alike. The if constexpr keeps the assignment of 7 to the integers.
  record::for_each_scalar(v, [&](const record::Meta& m, auto& value) {
    seen.push_back(std::string(m.group) + "." + std::string(m.name));
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, int64_t>) value = 7;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"First.Id", "Inner.A", "Inner.B", "First.When", "Second.A", "Second.B"}));
  EXPECT_EQ(v.First.Id, 7);
  EXPECT_EQ(v.First.In.A, 7);
  EXPECT_EQ(v.Second.A, 7);
  // Four from First (Id, A, B, When) and two from Second (A, B); the group and the nested records
  // themselves don't count.
  EXPECT_EQ(record::scalar_count<View>(), 6u);
}

TEST(Describe, FindsMarksInAMarkList) {
  EXPECT_TRUE(record::has_mark("auto;pk;index", "pk"));
  EXPECT_TRUE(record::has_mark("auto_now;type(datetime)", "auto_now"));
  // Marks are compared whole: "auto" only begins "auto_now" and so isn't found.
  EXPECT_FALSE(record::has_mark("auto_now;type(datetime)", "auto"));
  EXPECT_FALSE(record::has_mark("", "pk"));
}

TEST(Describe, VisitsAScalarByItsNameWhereverItSits) {
  struct Case {
    std::string name;
    std::vector<std::string> seen;
  };
  // A name held in two places is visited in both, in walk order. A group's label is no scalar
  // name, and case matters.
  const Case cases[] = {
      {"Id", {"First.Id"}}, {"When", {"First.When"}}, {"A", {"Inner.A", "Second.A"}},
      {"Inner", {}},        {"a", {}},                {"", {}},
  };
  for (const auto& c : cases) {
    View v;
    std::vector<std::string> seen;
    record::visit_scalar(v, c.name, [&](const record::Meta& m, auto&) {
      seen.push_back(std::string(m.group) + "." + std::string(m.name));
    });
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_EQ(record::has_scalar<View>(c.name), !c.seen.empty()) << c.name;
  }
  // As a static_assert this also requires has_scalar to work in constant expressions.
  static_assert(record::has_scalar<Outer>("B") && !record::has_scalar<Outer>("Inner"));
}

TEST(Describe, WalksTheScalarTypesInTheOrderOfTheScalars) {
  std::vector<std::string> seen;
  // This walk needs no View object: the visitor gets a tag whose nested type is the scalar's type.
  record::for_each_scalar_type<View>([&](const record::Meta& m, auto type) {
    using V = typename decltype(type)::type;
    const char* kind = std::is_same_v<V, int64_t> ? "integer" : std::is_same_v<V, std::string> ? "text" : "time";
    seen.push_back(std::string(m.group) + "." + std::string(m.name) + ":" + kind);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"First.Id:integer", "Inner.A:integer", "Inner.B:text", "First.When:time",
                                            "Second.A:integer", "Second.B:text"}));
}
