// Anchor of the kestrom_testing library; the fakes live in the sub-folders.
namespace kestrom::testing {}
