// One field list per record, read and written by one generic reader and writer.
//
// A record lists its wire fields once, in key order, with their omission rules:
//
//   template <class F> void Fields(F& f) {
//     f("column", column);
//     f("password", password, kOmitEmpty);
//   }
//   OrderedJson ToJson() const { return RecordToJson(*this); }
//   static Result<Filter> FromJson(const OrderedJson& j) { return RecordFromJson<Filter>(j,
//   "Filter"); }
//
// Field kinds: text, booleans, integers, doubles, optional booleans, raw JSON values, times (RFC
// 3339 text; an optional instant stays unset when absent or null), nested records, lists of
// texts, JSON values or records, and objects of records by name. A type of another layer
// joins through two functions found by argument-dependent lookup: `OrderedJson FieldJson(const T&)`
// and `void ReadFieldJson(JsonFields&, std::string_view key, const OrderedJson&, T&)`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timetext.h"

namespace tessary {

// Omission and kind rules of one field.
enum FieldRule : unsigned {
  kAlways = 0,
  // Left out of the JSON when false, empty, null or unset.
  kOmitEmpty = 1u << 0,
  // A JSON object: written as {} when the value is no object, read only from an object.
  kObjectOnly = 1u << 1,
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsTextMap : std::false_type {};
template <typename T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

class RecordWriter {
 public:
  template <typename T>
  void operator()(std::string_view key, const T& value, unsigned rules = kAlways) {
    if ((rules & kOmitEmpty) && Empty(value)) return;
    if constexpr (std::is_same_v<T, std::optional<OrderedJson>>) {
      out[std::string(key)] = *value;
    } else if constexpr (std::is_same_v<T, OrderedJson>) {
      out[std::string(key)] =
          (rules & kObjectOnly) && !value.is_object() ? OrderedJson::object() : value;
    } else {
      out[std::string(key)] = JsonOf(value);
    }
  }

  // One field's value as JSON: records by their ToJson, lists item by item.
  template <typename T>
  static OrderedJson JsonOf(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_arithmetic_v<T> || std::is_same_v<T, OrderedJson>) {
      return value;
    } else if constexpr (std::is_same_v<T, ZonedTime>) {
      return FormatRFC3339(value);
    } else if constexpr (IsVector<T>::value) {
      OrderedJson list = OrderedJson::array();
      list.get_ref<OrderedJson::array_t&>().reserve(value.size());
      for (const auto& item : value) list.push_back(JsonOf(item));
      return list;
    } else if constexpr (IsTextMap<T>::value) {
      OrderedJson object = OrderedJson::object();
      for (const auto& [key, item] : value) object[key] = JsonOf(item);
      return object;
    } else if constexpr (requires { value.ToJson(); }) {
      return value.ToJson();
    } else {
      return FieldJson(value);
    }
  }

  OrderedJson out = OrderedJson::object();

 private:
  template <typename T>
  static bool Empty(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return !value;
    } else if constexpr (std::is_same_v<T, std::optional<OrderedJson>>) {
      return !value || value->is_null();
    } else if constexpr (std::is_same_v<T, OrderedJson>) {
      return value.is_null();
    } else if constexpr (requires { value.empty(); }) {
      return value.empty();
    } else {
      return false;
    }
  }
};

class RecordReader : public JsonFields {
 public:
  RecordReader(const OrderedJson& j, std::string_view record) : JsonFields(j, record) {}

  template <typename T>
  void operator()(std::string_view key, T& value, unsigned rules = kAlways) {
    if (!ok()) return;
    if constexpr (std::is_same_v<T, std::string>) {
      Str(key, value);
    } else if constexpr (std::is_same_v<T, bool>) {
      Bool(key, value);
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
      Int(key, value);
    } else if constexpr (std::is_same_v<T, double>) {
      Double(key, value);
    } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
      OptBool(key, value);
    } else if constexpr (std::is_same_v<T, std::optional<OrderedJson>>) {
      if (const OrderedJson* v = Raw(key)) value = *v;
    } else if constexpr (std::is_same_v<T, OrderedJson>) {
      if (!(rules & kObjectOnly)) {
        const OrderedJson* v = Raw(key);
        value = v ? *v : OrderedJson();
      } else if (const OrderedJson* v = Want(key, &OrderedJson::is_object, "object")) {
        value = *v;
      }
    } else if constexpr (std::is_same_v<T, ZonedTime>) {
      if (const OrderedJson* v = Want(key, &OrderedJson::is_string, "time")) {
        auto t = ParseRFC3339(v->get_ref<const std::string&>());
        if (t) {
          value = *t;
        } else {
          KindError(key, "time");
        }
      }
    } else if constexpr (std::is_same_v<T, std::optional<UnixTime>>) {
      if (const OrderedJson* v = Want(key, &OrderedJson::is_string, "time")) {
        auto t = ParseRFC3339(v->get_ref<const std::string&>());
        if (t) {
          value = t->instant;
        } else {
          SetError(Error::Wrap(t.error(), record() + "." + std::string(key)));
        }
      }
    } else if constexpr (IsVector<T>::value) {
      constexpr bool texts = std::is_same_v<T, std::vector<std::string>>;
      if (const OrderedJson* v =
              Want(key, &OrderedJson::is_array, texts ? "array of strings" : "array")) {
        List(key, *v, value);
      }
    } else if constexpr (IsTextMap<T>::value) {
      if (const OrderedJson* v = Want(key, &OrderedJson::is_object, "object")) {
        T items;
        for (const auto& [name, item] : v->items()) {
          if (!Take(T::mapped_type::FromJson(item), items[name])) return;
        }
        value = std::move(items);
      }
    } else if constexpr (requires { T::FromJson(OrderedJson()); }) {
      if (const OrderedJson* v = Want(key, &OrderedJson::is_object, "object")) {
        Take(T::FromJson(*v), value);
      }
    } else {
      if (const OrderedJson* v = Raw(key)) ReadFieldJson(*this, key, *v, value);
    }
  }

 private:
  template <typename T>
  void List(std::string_view key, const OrderedJson& v, std::vector<T>& out) {
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& item : v) {
      if constexpr (std::is_same_v<T, OrderedJson>) {
        items.push_back(item);
      } else if constexpr (std::is_same_v<T, std::string>) {
        if (!item.is_string()) return KindError(key, "array of strings");
        items.push_back(item.get<std::string>());
      } else if constexpr (requires { T::FromJson(item); }) {
        T one;
        if (!Take(T::FromJson(item), one)) return;
        items.push_back(std::move(one));
      } else {
        T one;
        ReadFieldJson(*this, key, item, one);
        if (!ok()) return;
        items.push_back(std::move(one));
      }
    }
    out = std::move(items);
  }

  template <typename T>
  bool Take(tessary::Result<T> r, T& out) {
    if (!r) {
      SetError(r.error());
      return false;
    }
    out = std::move(*r);
    return true;
  }

  // The value of key when it has the wanted kind; reports a kind error otherwise.
  const OrderedJson* Want(std::string_view key, bool (OrderedJson::*is)() const noexcept,
                          std::string_view want) {
    const OrderedJson* v = Raw(key);
    if (!v) return nullptr;
    if (!(v->*is)()) {
      KindError(key, want);
      return nullptr;
    }
    return v;
  }
};

// A value as a record field writes it: a list of records or texts as a JSON list, say.
template <typename T>
OrderedJson JsonOf(const T& value) {
  return RecordWriter::JsonOf(value);
}

// Counts a record's fields.
struct FieldCounter {
  template <typename T>
  void operator()(std::string_view, const T&, unsigned = kAlways) {
    ++count;
  }
  std::size_t count = 0;
};

// The record's wire JSON, its fields in their listed order.
template <typename T>
OrderedJson RecordToJson(const T& record) {
  // Fields only reads the record when it is handed a writer or a counter.
  T& fields = const_cast<T&>(record);
  FieldCounter counter;
  fields.Fields(counter);
  RecordWriter w;
  // An object's members are copied whole when it grows (their keys are const): room for every
  // field up front, so a large member such as a result's rows is never copied.
  w.out.get_ref<OrderedJson::object_t&>().reserve(counter.count);
  fields.Fields(w);
  return std::move(w.out);
}

// The record read from j, or the first kind error (naming record and key). A missing or null
// key leaves the field's default.
template <typename T>
tessary::Result<T> RecordFromJson(const OrderedJson& j, std::string_view record) {
  T out;
  RecordReader r(j, record);
  out.Fields(r);
  if (!r.ok()) return Fail(r.status().error());
  return out;
}

}  // namespace tessary
