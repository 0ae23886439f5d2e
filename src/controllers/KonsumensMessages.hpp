// The consumer writes handed to the broker: one queue publication per message, each on a connection of its own.
#pragma once

#include <string>

#include "platform/amqp/uri.hpp"

namespace selatan::controllers {

class KonsumensController;

// The broker the publishers use; set once at start-up, before the API is served.
void SetBroker(amqp::Uri broker);

// "Error" when the error is present, else empty text.
std::string failOnError(bool error, const std::string& text);

// Each returns "success" when its message went out and "Error" on any failure.
std::string CreateKonsumensMessage(KonsumensController& c);  // the request body, byte for byte, on createKonsumens
std::string EmailKonsumensMessage(KonsumensController& c);   // the same on sendEmailToKonsumens
std::string UpdateKonsumensMessage(KonsumensController& c);  // the Konsumens record as JSON on updateKonsumens

// The JSON of the Konsumens record an update hands over: the id from the path, the fields from the body,
// Date_birth read as YYYY-MM-DD (the zero time otherwise), both stamps zero.
std::string update_message(std::string_view id_text, std::string_view body);

}  // namespace selatan::controllers
