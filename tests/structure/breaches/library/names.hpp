// Namespaces: a folder's own, below it and the root hold; another folder's does not.
namespace gpuz::staging {
namespace gpuz::library {
namespace gpuz::library::detail {
namespace gpuz {
  namespace gpuz::modules {
