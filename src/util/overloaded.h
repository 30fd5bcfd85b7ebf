// A visitor built from lambdas, for std::visit:
//   std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v);
#ifndef VELKORA_UTIL_OVERLOADED_H_
#define VELKORA_UTIL_OVERLOADED_H_

namespace velkora {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace velkora

#endif  // VELKORA_UTIL_OVERLOADED_H_
