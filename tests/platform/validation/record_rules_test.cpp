// Rules as marks on a record's fields: which fields are tested, how, in which order, and which orders are
// accepted.
#include "platform/validation/record_rules.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

using namespace selatan;

namespace {

// The refusal's text, empty when the check passes.
std::string refusal_text(const Result<void>& checked) { return checked ? std::string() : checked.error(); }

// The nested half of the record under test. Mail carries two rules in one mark, so an empty Mail
// shows which is tested first, and Note is given no mark at all.
struct ContactInfo {
  std::string Mail;
  int64_t Count = 0;
  std::string Note;  // no rule
  static constexpr auto fields() {
    return std::tuple{record::field("Mail", &ContactInfo::Mail, "required;email"),
                      record::field("Count", &ContactInfo::Count, "required"),
                      record::field("Note", &ContactInfo::Note)};
  }
};

// Contact is entered as a group between Name and Code, so the tested fields run Name, Mail, Count,
// Code. The marks of Id and When name no rule, which leaves both untested even though they have
// marks.
struct Request {
  int64_t Id = 0;  // no rule
  std::string Name;
  ContactInfo Contact;
  std::string Code;
  Time When;  // no rule
  static constexpr auto fields() {
    return std::tuple{record::field("Id", &Request::Id, "auto;pk"), record::field("Name", &Request::Name, "required"),
                      record::group("Contact", &Request::Contact), record::field("Code", &Request::Code, "required"),
                      record::field("When", &Request::When, "auto_now")};
  }
};

// Fills just the four fields that carry rules. Id stays 0 and Note stays empty, so the case that
// changes nothing also proves that these are not tested.
Request complete() {
  Request r;
  r.Name = "Budi";
  r.Contact.Mail = "budi@example.co.id";
  r.Contact.Count = 2;
  r.Code = "K-1";
  return r;
}

// Fields of a group go by their own names, without a "Contact." prefix. It has to be constexpr
// because it is also used as a template argument.
constexpr std::array<std::string_view, 4> code_first = {"Code", "Count", "Mail", "Name"};

// One change is checked against two expected texts, one for each order of testing.
struct Case {
  const char* what;
  void (*change)(Request&);
  std::string in_field_order;
  std::string code_first;
};

// Each case spoils a fresh complete record. With Code empty and Count 0, field order meets Count
// first and reports it, while code_first begins with Code and reports that.
TEST(RecordRules, TestTheMarkedFieldsAndReportTheFirstFailureInTheirOrder) {
  const Case cases[] = {
      {"marked fields set, unmarked ones empty", [](Request&) {}, "", ""},
      {"a text of white space", [](Request& r) { r.Name = " \t"; }, "Name Can not be empty", "Name Can not be empty"},
      {"an integer of 0", [](Request& r) { r.Contact.Count = 0; }, "Count Can not be empty", "Count Can not be empty"},
      {"a negative integer", [](Request& r) { r.Contact.Count = -1; }, "", ""},
      {"not an e-mail address", [](Request& r) { r.Contact.Mail = "budi@"; }, "Mail Must be a valid email address",
       "Mail Must be a valid email address"},
      {"Required before Email on one field", [](Request& r) { r.Contact.Mail = ""; }, "Mail Can not be empty",
       "Mail Can not be empty"},
      {"several failures", [](Request& r) { r.Name = ""; r.Code = ""; r.Contact.Mail = "x"; },
       "Name Can not be empty", "Code Can not be empty"},
      {"a group's field before a later field", [](Request& r) { r.Code = ""; r.Contact.Count = 0; },
       "Count Can not be empty", "Code Can not be empty"},
  };
  for (const auto& c : cases) {
    Request r = complete();
    c.change(r);
    EXPECT_EQ(refusal_text(validation::check_marked_fields(r)), c.in_field_order) << c.what;
    EXPECT_EQ(refusal_text(validation::check_marked_fields_in_order<code_first>(r)), c.code_first) << c.what;
  }
}

// The refused orders lack Code, name the unmarked Note, name an unknown field, repeat Mail, or add
// Id. Three of them have the right length of 4, so comparing lengths alone would not be enough.
TEST(RecordRules, AcceptAnOrderThatNamesEveryMarkedFieldOnce) {
  using validation::names_each_marked_field_once;
  EXPECT_TRUE(names_each_marked_field_once<Request>(code_first));
  EXPECT_TRUE(names_each_marked_field_once<Request>(std::array<std::string_view, 4>{"Name", "Mail", "Count", "Code"}));
  EXPECT_FALSE(names_each_marked_field_once<Request>(std::array<std::string_view, 3>{"Name", "Mail", "Count"}));
  EXPECT_FALSE(names_each_marked_field_once<Request>(std::array<std::string_view, 4>{"Name", "Mail", "Count", "Note"}));
  EXPECT_FALSE(names_each_marked_field_once<Request>(std::array<std::string_view, 4>{"Name", "Mail", "Count", "Nope"}));
  EXPECT_FALSE(names_each_marked_field_once<Request>(std::array<std::string_view, 4>{"Name", "Mail", "Mail", "Code"}));
  EXPECT_FALSE(names_each_marked_field_once<Request>(
      std::array<std::string_view, 5>{"Name", "Mail", "Count", "Code", "Id"}));
}

// A Time cannot take "required", so this mark must be refused.
struct MarkedTime {
  Time When;
  static constexpr auto fields() { return std::tuple{record::field("When", &MarkedTime::When, "required")}; }
};
// "email" applies to text, so it must not fit an integer.
struct MarkedInteger {
  int64_t Count = 0;
  static constexpr auto fields() { return std::tuple{record::field("Count", &MarkedInteger::Count, "email")}; }
};

// The check needs only the type, not an object. Request passes although it holds a Time, since the
// mark on When names no rule.
TEST(RecordRules, FitOnlyTheFieldsTheirRulesApplyTo) {
  EXPECT_TRUE(validation::rule_marks_fit<Request>());
  EXPECT_FALSE(validation::rule_marks_fit<MarkedTime>());
  EXPECT_FALSE(validation::rule_marks_fit<MarkedInteger>());
}

}  // namespace
