// Consumers over HTTP: the reads, the spreadsheet export and the writes handed to the message queue.
#pragma once

#include "platform/web/controller.hpp"

namespace selatan::controllers {

class KonsumensController : public web::Controller {
 public:
  void UpdateKonsumens();
  void CreateKonsumens();
  void GetAllKonsumens();
  void GetKonsumensById();
  void ExcelKonsumens();
};

}  // namespace selatan::controllers
