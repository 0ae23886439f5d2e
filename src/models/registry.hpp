// Registers the three persistent records with the ORM, in the order of all schema work.
#pragma once

namespace selatan::models {

void register_all();

}  // namespace selatan::models
