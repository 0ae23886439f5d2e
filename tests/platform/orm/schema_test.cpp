// Schema statements and the registry's consistency checks, for a small record of every column kind.
#include "platform/orm/registry.hpp"
#include "platform/orm/schema.hpp"

#include <gtest/gtest.h>

using namespace selatan;

namespace {
// Builds model descriptions from records that list their fields at compile time, then compares the
// SQL generated from them and the registry's refusals with exact texts. Widgets nests Part as a
// group, so its description holds five columns in one flat list, and the tests pick columns out of
// it by position. Clash exists only to be refused. The registry test depends on its order: one
// accepted model comes first, the repeats are measured against it, and closing the registry comes
// before the last attempt.
struct Part {
  std::string Label;
  int64_t Count = 0;
  static constexpr auto fields() {
    return std::tuple{record::field("Label", &Part::Label), record::field("Count", &Part::Count)};
  }
};
struct Widgets {
  int64_t Id = 0;
  Part P;
  Time Born;
  Time Created_date;
  static constexpr std::string_view TableName() { return "widgets"; }
  static constexpr std::string_view Name() { return "Widgets"; }
  static constexpr auto fields() {
    // The group's fields take its place in the order, giving id 0, label 1, count 2, born 3 and
    // created_date 4. Moving an entry shifts the positions the tests use.
    return std::tuple{record::field("Id", &Widgets::Id, "auto;pk;index"), record::group("Part", &Widgets::P),
                      record::field("Born", &Widgets::Born, "type(date)"),
                      record::field("Created_date", &Widgets::Created_date, "auto_now_add;type(datetime)")};
  }
};
// Two different members that end in the same column name: IdX gains an underscore and Id_x is only
// lowercased, so both become id_x.
struct Clash {
  int64_t Id = 0;
  std::string IdX, Id_x;
  static constexpr std::string_view TableName() { return "clash"; }
  static constexpr std::string_view Name() { return "Clash"; }
  static constexpr auto fields() {
    return std::tuple{record::field("Id", &Clash::Id, "auto;pk"), record::field("IdX", &Clash::IdX),
                      record::field("Id_x", &Clash::Id_x)};
  }
};
}  // namespace

TEST(Schema, BuildsTheCreateStatementLineByLine) {
  auto m = orm::model_info<Widgets>("selatan/models");
  // The full field name carries the group's name, Part, and not the member's, P, while the column
  // itself is plain label.
  EXPECT_EQ(m.columns[1].full_field, "selatan/models.Widgets.Part.Label");
  EXPECT_EQ(m.columns[3].full_field, "selatan/models.Widgets.Born");
  // The text must match to the byte: a column with a default has a blank before its comma, and one
  // without has none.
  EXPECT_EQ(orm::create_table_statement(m),
            "-- --------------------------------------------------\n"
            "--  Table Structure for `selatan/models.Widgets`\n"
            "-- --------------------------------------------------\n"
            "CREATE TABLE IF NOT EXISTS \"widgets\" (\n"
            "    \"id\" serial NOT NULL PRIMARY KEY,\n"
            "    \"label\" text NOT NULL DEFAULT '' ,\n"
            "    \"count\" integer NOT NULL DEFAULT 0 ,\n"
            "    \"born\" date NOT NULL,\n"
            "    \"created_date\" timestamp with time zone NOT NULL\n"
            ");");
}

TEST(Schema, AddColumnStatementsKeepTheirBlanks) {
  auto m = orm::model_info<Widgets>("selatan/models");
  // Here two blanks stand before DEFAULT, where the create statement has one, and a column without
  // a default ends in a blank.
  EXPECT_EQ(orm::add_column_statement(m, m.columns[1]),
            "ALTER TABLE \"widgets\" ADD COLUMN \"label\" text NOT NULL  DEFAULT '' ");
  EXPECT_EQ(orm::add_column_statement(m, m.columns[2]),
            "ALTER TABLE \"widgets\" ADD COLUMN \"count\" integer NOT NULL  DEFAULT 0 ");
  EXPECT_EQ(orm::add_column_statement(m, m.columns[4]),
            "ALTER TABLE \"widgets\" ADD COLUMN \"created_date\" timestamp with time zone NOT NULL ");
}

TEST(Registry, RefusesRepeatsAndLateRegistrations) {
  orm::Registry r;
  ASSERT_TRUE(r.add(orm::model_info<Widgets>("selatan/models")));
  // Turns the outcome into text, so that an unexpected acceptance shows up as a readable mismatch.
  auto message = [&](orm::ModelInfo m) {
    const Result<void> added = r.add(std::move(m));
    return added ? std::string("accepted") : added.error();
  };
  EXPECT_EQ(message(orm::model_info<Widgets>("selatan/models")),
            "<orm.RegisterModel> model `selatan/models.Widgets` repeat register, must be unique");
  auto other = orm::model_info<Widgets>("selatan/models");
  // A new full name gets past the model name check, so the table name check is the one that
  // answers.
  other.full_name = "selatan/models.Other";
  EXPECT_EQ(message(other), "<orm.RegisterModel> table name `widgets` repeat register, must be unique");
  EXPECT_EQ(message(orm::model_info<Clash>("selatan/models")), "field: selatan/models.Clash.Id_x, duplicate column name: id_x");
  r.close();
  auto late = orm::model_info<Widgets>("selatan/models");
  // Both names are unused, which leaves the closed registry as the only ground for refusal.
  late.full_name = "selatan/models.Late";
  late.table = "late";
  EXPECT_EQ(message(late), "RegisterModel must be run before BootStrap");
}
