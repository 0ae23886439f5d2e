// Credit contracts over HTTP: the listings of contracts with their consumers (all, or those of one consumer),
// a contract by its id, and the creation and update of a contract.
#pragma once

#include <string_view>

#include "platform/web/controller.hpp"

namespace selatan::controllers {

// The replies of the contract and instalment writes. A successful update's reply is UpdatedText followed by the
// ":id" path text exactly as it came (two blanks on each side of the equals sign).
inline constexpr std::string_view SavedText = "Successfully save data";
inline constexpr std::string_view UpdatedText = "Successfully update data with id  =  ";
static_assert(UpdatedText.size() == 37);
// The reply, with status 404, of an update that changed no row.
inline constexpr std::string_view NotFoundText = "Data not found";

// Reads reply with a JSON array, or null when there is no row; a write first runs AllTransaksisCheck and, when
// the body fails it, replies with the check result (status 200) and writes nothing. A database failure replies
// 500 and "Error".
class TransaksisController : public web::Controller {
 public:
  // GET /transaksi/: every contract whose consumer exists, paired with that consumer.
  void GetAllTransaksis();
  // GET /transaksi/konsumen/:id: the same for the consumer of that id.
  void GetTransaksiByIdKons();
  // GET /transaksi/:id: the contract of that id, as a one-element array, whether or not its consumer exists.
  void GetTransaksisById();
  // POST /transaksi/: a new contract from the body's Transaksi fields; id and times come from the database and
  // the clock, never from the body.
  void CreateTransaksis();
  // PUT /transaksi/:id: replaces the Transaksi fields of that contract; 404 "Data not found" when no row has it.
  void UpdateTransaksis();
};

}  // namespace selatan::controllers
