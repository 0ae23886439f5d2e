// The statement the service's table query on konsumens sends, for the bare libpq baselines to run as it is.
#pragma once

namespace selatan::bench {

inline constexpr const char* select_all_konsumens =
    "SELECT T0.\"id\", T0.\"email\", T0.\"nik\", T0.\"full_name\", T0.\"legal_name\", T0.\"place_birth\", "
    "T0.\"salary\", T0.\"foto_ktp\", T0.\"foto_selfie\", T0.\"date_birth\", T0.\"created_date\", "
    "T0.\"updated_date\" FROM \"konsumens\" T0";

}  // namespace selatan::bench
