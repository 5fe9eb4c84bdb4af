// The minimizers of Qfit32 for C++ callers: the same searches as solveMinimization,
// newSolveMinimization and solveMin1D (which are thin adapters over these), with the objective
// a closure instead of a plain function, so a search carries its target in the closure and
// needs no global or thread-local context. Results, codes and 1-based points as in Qfit32.h.
#pragma once
#include <memory>
#include <type_traits>
#include <utility>

#include "Qfit32.h"

namespace qfit {

// A non-owning reference to a callable: one pointer to the callable and one to a call thunk,
// no allocation and no template in the callee. The callable must outlive the reference, so
// pass a lambda straight into the call (or keep it in a named variable); never store a
// FunctionRef made from a temporary.
template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                              std::is_invocable_r_v<R, F&, Args...>>>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

using MinObjective = FunctionRef<double(const double* x)>;               // x[1..n]
using MinBoundedObjective = FunctionRef<int(const double* x, double* value)>;  // 0 or a code
using Min1DObjective = FunctionRef<int(double x, double* value)>;

// Powell's method; x[0..n) start and result. Returns the direction-set iterations.
int minimize(MinObjective f, double ftol, int n, double* x, double* fmin);
// Bounded Powell, as newSolveMinimization.
int minimizeBounded(MinBoundedObjective f, double ftol, int n, const bounds* b, double* x,
                    double* fmin);
// Bounded 1-D minimization, as solveMin1D.
int minimize1D(Min1DObjective f, double* step, double* tol, double lo, double hi, double* x,
               double* fx);

}  // namespace qfit
