// A value for the json slot of a controller: any value the JSON writer can write (a described record, a list of
// them, std::optional of either, an integer, a text, a point in time), held by type erasure. An empty Json is
// "nothing" and is written as null.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/json/record.hpp"

namespace selatan::web {

class Json {
 public:
  Json() = default;

  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Json>)
  explicit Json(T&& value) : holder_(make(std::forward<T>(value))) {}

  bool empty() const { return holder_ == nullptr; }

  // Writes the value (null when empty); throws TimeRangeError for a point in time that cannot be written.
  void write(json::Writer& w) const {
    if (holder_) holder_->write(w);
    else w.null();
  }

 private:
  struct Holder {
    virtual ~Holder() = default;
    virtual void write(json::Writer& w) const = 0;
  };
  template <class T>
  struct Model final : Holder {
    explicit Model(T v) : value(std::move(v)) {}
    void write(json::Writer& w) const override { json::write(w, value); }
    T value;
  };

  template <class T>
  static std::shared_ptr<const Holder> make(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_convertible_v<T, std::string_view> && !std::is_same_v<V, std::string>) {
      return std::make_shared<Model<std::string>>(std::string(std::string_view(value)));
    } else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
      return std::make_shared<Model<int64_t>>(static_cast<int64_t>(value));
    } else {
      return std::make_shared<Model<V>>(std::forward<T>(value));
    }
  }

  std::shared_ptr<const Holder> holder_;
};

}  // namespace selatan::web
