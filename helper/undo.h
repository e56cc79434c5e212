// An undo stack: each step that changes the system registers how to put it
// back right after it succeeded; on every way out the registered actions run
// once, last registered first. A failing action never stops the ones after
// it: each returns its failure, naming what it could not put back, and the
// caller reports them together once the whole stack has run.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"

namespace qv {

// Returns no error when the change is undone, otherwise an error whose text
// names what is still changed.
using UndoAction = std::function<Error()>;

class UndoStack {
 public:
  UndoStack() = default;
  UndoStack(const UndoStack&) = delete;
  UndoStack& operator=(const UndoStack&) = delete;
  ~UndoStack() { (void)runAll(); }

  // Also takes actions without a result, for steps that cannot fail in a
  // way that leaves anything behind (closing a descriptor, stopping a child).
  template <class F>
  void push(F action) {
    if constexpr (std::is_constructible_v<bool, F&>) {
      if (!action) return;
    }
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      actions_.push_back([a = std::move(action)]() mutable {
        a();
        return Error();
      });
    } else {
      actions_.push_back(std::move(action));
    }
  }

  // Runs every registered action in reverse order of registration, once,
  // and returns the failures in the order in which they happened.
  std::vector<Error> runAll() noexcept {
    std::vector<Error> failed;
    while (!actions_.empty()) {
      UndoAction a = std::move(actions_.back());
      actions_.pop_back();
      try {
        if (Error e = a()) failed.push_back(std::move(e));
      } catch (...) {
      }
    }
    return failed;
  }

 private:
  std::vector<UndoAction> actions_;
};

}  // namespace qv
