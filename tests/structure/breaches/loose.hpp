// A file at the root of the tree belongs to the root namespace.
namespace gpuz::loose {
namespace gpuz {
