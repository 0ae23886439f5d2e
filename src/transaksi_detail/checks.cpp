// Every rule is tested; the first failure is the result.
#include "transaksi_detail/checks.hpp"

#include "platform/validation/record_rules.hpp"

namespace selatan::transaksi_detail {

Result<void> check(const Transaksi_details& body) { return validation::check_marked_fields(body); }

}  // namespace selatan::transaksi_detail
