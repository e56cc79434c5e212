// An undo stack: each step that changes the system registers how to put it
// back right after it succeeded; on every way out the registered actions run
// once, last registered first. Undo actions must not throw; their failures
// are ignored by design (a failed undo leaves a trace the next session
// refuses, which is safer than stopping the rest of the teardown).
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace qv {

using UndoAction = std::function<void()>;

class UndoStack {
 public:
  UndoStack() = default;
  UndoStack(const UndoStack&) = delete;
  UndoStack& operator=(const UndoStack&) = delete;
  ~UndoStack() { runAll(); }

  void push(UndoAction action) {
    if (action) actions_.push_back(std::move(action));
  }

  // Runs every registered action in reverse order of registration, once.
  void runAll() noexcept {
    while (!actions_.empty()) {
      UndoAction a = std::move(actions_.back());
      actions_.pop_back();
      try {
        a();
      } catch (...) {
      }
    }
  }

 private:
  std::vector<UndoAction> actions_;
};

}  // namespace qv
