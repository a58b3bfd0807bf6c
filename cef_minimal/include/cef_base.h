// Reference counting as CEF's wrapper API exposes it: objects handed across
// the CEF boundary derive from CefBaseRefCounted and are held by CefRefPtr.

#ifndef CEF_MINIMAL_INCLUDE_CEF_BASE_H_
#define CEF_MINIMAL_INCLUDE_CEF_BASE_H_

#include <utility>

class CefBaseRefCounted {
 public:
  virtual void AddRef() const = 0;
  virtual bool Release() const = 0;
  virtual bool HasOneRef() const = 0;

 protected:
  virtual ~CefBaseRefCounted() {}
};

// Holds one reference to a reference-counted object, or nothing.
template <class T>
class CefRefPtr {
 public:
  CefRefPtr() : ptr_(nullptr) {}
  CefRefPtr(std::nullptr_t) : ptr_(nullptr) {}  // NOLINT(runtime/explicit)
  CefRefPtr(T* ptr) : ptr_(ptr) {               // NOLINT(runtime/explicit)
    if (ptr_)
      ptr_->AddRef();
  }
  CefRefPtr(const CefRefPtr& other) : CefRefPtr(other.ptr_) {}
  CefRefPtr(CefRefPtr&& other) : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ~CefRefPtr() {
    if (ptr_)
      ptr_->Release();
  }

  CefRefPtr& operator=(CefRefPtr other) {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_;
};

#endif  // CEF_MINIMAL_INCLUDE_CEF_BASE_H_
