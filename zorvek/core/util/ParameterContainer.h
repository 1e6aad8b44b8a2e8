#ifndef ZORVEK_CORE_UTIL_PARAMETERCONTAINER_H
#define ZORVEK_CORE_UTIL_PARAMETERCONTAINER_H

#include "zorvek/core/util/Assert.h"

#include <cstdlib>
#include <iostream>
#include <typeinfo>
#include <vector>

namespace zorvek {
namespace core {
namespace util {

// Root of one stored parameter; the container deletes parameters through it.
class AbstractParameter {
public:
  virtual ~AbstractParameter() {}
};

// Holder of one online parameter value.
template <class T>
class OnlineParameter : public AbstractParameter {
public:
  explicit OnlineParameter(const T& value) : mValue(value) {}
  T get() const { return mValue; }
  void set(const T& value) { mValue = value; }

private:
  T mValue;
};

// Holder of one offline parameter value.
template <class T>
class OfflineParameter : public AbstractParameter {
public:
  explicit OfflineParameter(const T& value) : mValue(value) {}
  T get() const { return mValue; }
  void set(const T& value) { mValue = value; }

private:
  T mValue;
};

// Base of every configurable object: typed values addressed by unsigned ids.
//
// Ids with bit 0x10000 set are online (table index id - 0x10000): readable at any time, and
// every change calls onlineParameterChangedCallBack(id) after the value is stored. All other
// ids are offline (table index id): after an offline addParameter or setParameter the object
// must run init(), which begins with clearParameterStatus(), before any offline read; an
// earlier read fails the assertion "No init after setting an offline parameter.".
//
// Lookups index the tables directly. Reading or setting an id that was never registered, or
// with a value type other than the registered one, prints the operation and the id to
// std::cerr and aborts, in every build.
//
// Owns every parameter in its tables. Not copyable: a subclass copies its parameters with
// getParameter/addParameter and then runs init(). One thread at a time.
class ParameterContainer {
public:
  enum ParameterStatus : unsigned int { offlineChanged = 0, offlineUnchanged = 1 };

  ParameterContainer() : status(offlineUnchanged) {}
  ParameterContainer(const ParameterContainer&) = delete;
  ParameterContainer& operator=(const ParameterContainer&) = delete;

  virtual ~ParameterContainer() {
    for (AbstractParameter* p : mOnlineParameters) delete p;
    for (AbstractParameter* p : mOfflineParameters) delete p;
    mOnlineParameters.clear();
    mOfflineParameters.clear();
  }

  // (Re)builds the object's state from its parameters; begins with clearParameterStatus().
  virtual void init() = 0;

  // Called after every online change with the full id (bit 0x10000 included).
  virtual void onlineParameterChangedCallBack(unsigned int id) { (void)id; }

  // Registers a parameter of type T under id with the given default, replacing (and deleting)
  // one already there. An offline registration sets the status to offlineChanged.
  template <class T>
  void addParameter(unsigned int id, T value) {
    const bool online = isOnline(id);
    std::vector<AbstractParameter*>& table = online ? mOnlineParameters : mOfflineParameters;
    const unsigned int index = tableIndex(id);
    if (table.size() < static_cast<size_t>(index) + 1) table.resize(static_cast<size_t>(index) + 1, nullptr);
    AbstractParameter* created;
    if (online)
      created = new OnlineParameter<T>(value);
    else
      created = new OfflineParameter<T>(value);
    AbstractParameter* old = table[index];
    table[index] = created;
    delete old;
    if (!online) status = offlineChanged;
  }

  // A copy of the value of id. An offline read asserts that init() ran after the last offline
  // change.
  template <class T>
  T getParameter(unsigned int id) const {
    if (isOnline(id)) return onlineSlot<T>(id, "getParameter")->get();
    ZORVEK_ASSERT(status == offlineUnchanged && "No init after setting an offline parameter.");
    return offlineSlot<T>(id, "getParameter")->get();
  }

  // Replaces the value of id. Online: then calls onlineParameterChangedCallBack(id). Offline:
  // sets the status to offlineChanged.
  template <class T>
  void setParameter(unsigned int id, T value) {
    if (isOnline(id)) {
      onlineSlot<T>(id, "setParameter")->set(value);
      onlineParameterChangedCallBack(id);
    } else {
      offlineSlot<T>(id, "setParameter")->set(value);
      status = offlineChanged;
    }
  }

  void clearParameterStatus() { status = offlineUnchanged; }

protected:
  static constexpr unsigned int onlineBit = 0x10000u;

  static bool isOnline(unsigned int id) { return (id & onlineBit) != 0; }
  static unsigned int tableIndex(unsigned int id) { return isOnline(id) ? id - onlineBit : id; }

  std::vector<AbstractParameter*> mOnlineParameters;   // slot i: id 0x10000 + i, or null
  std::vector<AbstractParameter*> mOfflineParameters;  // slot i: id i, or null
  unsigned int status;                                 // offlineUnchanged or offlineChanged

private:
  template <class P>
  static P* checkedSlot(const std::vector<AbstractParameter*>& table, unsigned int id, const char* op) {
    const unsigned int index = tableIndex(id);
    if (index >= table.size() || table[index] == nullptr) fail(op, id, "is not registered");
    AbstractParameter* slot = table[index];
    if (typeid(*slot) == typeid(P)) return static_cast<P*>(slot);  // the common case, without a cast search
    P* p = dynamic_cast<P*>(slot);
    if (p == nullptr) fail(op, id, "is registered with another value type");
    return p;
  }

  template <class T>
  OnlineParameter<T>* onlineSlot(unsigned int id, const char* op) const {
    return checkedSlot<OnlineParameter<T>>(mOnlineParameters, id, op);
  }

  template <class T>
  OfflineParameter<T>* offlineSlot(unsigned int id, const char* op) const {
    return checkedSlot<OfflineParameter<T>>(mOfflineParameters, id, op);
  }

  [[noreturn]] static void fail(const char* op, unsigned int id, const char* what) {
    std::cerr << "ParameterContainer::" << op << "(): parameter id 0x" << std::hex << id << std::dec
              << " " << what << "." << std::endl;
    std::abort();
  }
};

}  // namespace util
}  // namespace core
}  // namespace zorvek

#endif
