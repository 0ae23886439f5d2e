// The column naming rule: an underscore before each upper-case ASCII letter after the first byte when an earlier
// byte is not an underscore, then lower case ("Full_name" -> "full_name", "Id_Transaksi" -> "id__transaksi").
#pragma once

#include <string>
#include <string_view>

namespace selatan::orm {

std::string column_name(std::string_view name);

}  // namespace selatan::orm
