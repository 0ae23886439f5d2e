// The service's settings, read once from the environment at start-up.
#pragma once

#include <string>

namespace selatan::connects {

struct Settings {
  std::string db_user, db_password, db_host, db_port, db_name, db_sslmode;

  // Throws settings::Missing naming the first required setting that is not supplied.
  static Settings from_environment();
  // The key=value connection text of the database, values quoted only where they need it.
  std::string connection_text() const;
};

}  // namespace selatan::connects
