// The service's route table: its rows in their order of registration.
#include "service/api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The whole vector is compared at once, so a route that is added, dropped, moved or respelled
// fails the test.
TEST(RouteTable, HoldsTheFourteenRoutesInTheirOrder) {
  std::vector<std::string> rows;
  // Each row becomes one text of method, blank and pattern, such as "PUT /konsumen/:id", appended
  // in the order route_patterns() gives.
  for (const auto& r : selatan::service::route_patterns())
    rows.push_back(std::string(r.method) + " " + std::string(r.pattern));
  // A new route needs its row here at its place of registration.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "PUT /konsumen/:id",
                      "POST /konsumen/",
                      "GET /konsumen_excel/:filename",
                      "GET /konsumen/",
                      "GET /konsumen/:id",
                      "PUT /transaksidetails/:id",
                      "POST /transaksidetails/",
                      "GET /transaksidetails/",
                      "GET /transaksidetails/:id",
                      "PUT /transaksi/:id",
                      "POST /transaksi/",
                      "GET /transaksi/",
                      "GET /transaksi/:id",
                      "GET /transaksi/konsumen/:id",
                  }));
}
