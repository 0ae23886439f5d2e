// Every rule is tested; the first failure is the result.
#include "transaksi/checks.hpp"

#include "platform/validation/record_rules.hpp"

namespace selatan::transaksi {

Result<void> check(const Transaksis& body) { return validation::check_marked_fields(body); }

}  // namespace selatan::transaksi
