// The extension module `velkora`.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(velkora, m) {
  m.doc() = "velkora: an embedded graph and document database";
  m.attr("__version__") = "0.1.0";
}
