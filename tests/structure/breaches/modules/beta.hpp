// A module's face may declare in the modules' namespace.
namespace gpuz::modules {
