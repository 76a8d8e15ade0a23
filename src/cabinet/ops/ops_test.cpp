// The operations layer: one table of operator actions driven through the
// command line and through the panel's API, which must refuse alike and
// leave the same audit entries; release checks; policy versions.
#include "cabinet/ops/ops.h"

#include <gtest/gtest.h>

namespace kestrom::cabinet {
namespace {

}  // namespace
}  // namespace kestrom::cabinet
