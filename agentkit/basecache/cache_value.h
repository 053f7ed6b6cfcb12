// Type-erased keys and items of the thing cache. Each carries the identity of its type and
// the type's name as a reader writes it ("uint64", "string", "device.coapDevice"), so that a
// cache can accept exactly one key type and one item type and name the others when it
// refuses them.
#ifndef AGENTKIT_BASECACHE_CACHE_VALUE_H_
#define AGENTKIT_BASECACHE_CACHE_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace agentkit::basecache {

// The printable name of a type. Scalars and text are named here; a class names itself with a
// static member `kCacheTypeName` (for example "device.coapDevice").
template <typename T>
struct TypeName {
  static constexpr std::string_view value = T::kCacheTypeName;
};
template <> struct TypeName<uint64_t> { static constexpr std::string_view value = "uint64"; };
template <> struct TypeName<int64_t> { static constexpr std::string_view value = "int64"; };
template <> struct TypeName<uint32_t> { static constexpr std::string_view value = "uint32"; };
template <> struct TypeName<int32_t> { static constexpr std::string_view value = "int32"; };
template <> struct TypeName<std::string> { static constexpr std::string_view value = "string"; };
template <> struct TypeName<bool> { static constexpr std::string_view value = "bool"; };

// The identity of a key or item type.
struct TypeTag {
  std::type_index index = typeid(void);
  std::string_view name;  // refers to a TypeName<T>::value, which lives for the whole program
  friend bool operator==(const TypeTag& a, const TypeTag& b) { return a.index == b.index; }
};

template <typename T>
TypeTag TagOf() {
  return TypeTag{typeid(T), TypeName<T>::value};
}

// A key: a value of a hashable, comparable type. Keys of different types are never equal.
class CacheKey {
 public:
  template <typename T>
  static CacheKey Of(T value) {
    return CacheKey(std::make_shared<const Holder<T>>(std::move(value)));
  }

  const TypeTag& Type() const { return holder_->type; }
  size_t Hash() const { return holder_->hash; }
  // The value when the key has type T, else nullptr.
  template <typename T>
  const T* As() const {
    return holder_->type.index == typeid(T) ? &static_cast<const Holder<T>*>(holder_.get())->value : nullptr;
  }

  friend bool operator==(const CacheKey& a, const CacheKey& b) {
    return a.holder_->type == b.holder_->type && a.holder_->hash == b.holder_->hash && a.holder_->Equals(*b.holder_);
  }

 private:
  struct HolderBase {
    HolderBase(TypeTag t, size_t h) : type(t), hash(h) {}
    virtual ~HolderBase() = default;
    virtual bool Equals(const HolderBase& other) const = 0;  // `other` has the same type
    TypeTag type;
    size_t hash;
  };
  template <typename T>
  struct Holder final : HolderBase {
    explicit Holder(T v) : HolderBase(TagOf<T>(), std::hash<T>{}(v)), value(std::move(v)) {}
    bool Equals(const HolderBase& other) const override {
      return value == static_cast<const Holder<T>&>(other).value;
    }
    T value;
  };

  explicit CacheKey(std::shared_ptr<const HolderBase> holder) : holder_(std::move(holder)) {}
  std::shared_ptr<const HolderBase> holder_;
};

struct CacheKeyHash {
  size_t operator()(const CacheKey& key) const { return key.Hash(); }
};

// An item: a shared reference to an object. The cache keeps the reference, not a copy, and
// does not own the object's lifecycle beyond keeping it alive while stored.
class CacheItem {
 public:
  CacheItem() = default;
  template <typename T>
  static CacheItem Of(std::shared_ptr<T> object) {
    CacheItem item;
    item.type_ = TagOf<T>();
    item.object_ = std::move(object);
    return item;
  }

  // The type of the referenced object; the item's own type is a reference to it.
  const TypeTag& ObjectType() const { return type_; }
  // The item type as a reader writes it: "*device.coapDevice".
  std::string TypeName() const { return "*" + std::string(type_.name); }
  // The object when the item refers to a T, else nullptr.
  template <typename T>
  std::shared_ptr<T> As() const {
    return type_.index == typeid(T) ? std::static_pointer_cast<T>(object_) : nullptr;
  }

 private:
  TypeTag type_;
  std::shared_ptr<void> object_;
};

}  // namespace agentkit::basecache

#endif  // AGENTKIT_BASECACHE_CACHE_VALUE_H_
