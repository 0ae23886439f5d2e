// Monthly instalments over HTTP: contracts with their consumers beside the instalments (all, or those of one
// consumer), and the creation and update of one instalment.
#pragma once

#include "platform/web/controller.hpp"

namespace selatan::controllers {

// A read replies with one object holding both lists only when both hold rows, null otherwise; a write first runs
// AllTransaksiDetailsCheck and, when the body fails it, replies with the check result (status 200) and writes
// nothing. A database failure replies 500 and "Error". The write replies are those of the contract writes.
class TransaksiDetailsController : public web::Controller {
 public:
  // GET /transaksidetails/: every listed contract and every instalment whose contract exists.
  void GetAllTransaksiDetails();
  // GET /transaksidetails/:id (a consumer id): that consumer's contracts and the instalments of its contracts.
  void GetTransaksiDetailsByIdKonsumen();
  // POST /transaksidetails/: a new instalment from the body's Transaksi_detail fields.
  void CreateTransaksiDetails();
  // PUT /transaksidetails/:id (an instalment id): replaces its Transaksi_detail fields; 404 "Data not found"
  // when no row has that id.
  void UpdateTransaksiDetails();
};

}  // namespace selatan::controllers
