// A module's own code lives in its own namespace, not the modules' shared one or
// another module's; naming the face's class by a forward declaration is fine.
namespace gpuz::modules {
class BetaModule;
}
namespace gpuz::modules::alpha {
void helper();
}
namespace gpuz::modules::beta {
namespace gpuz::modules {
void shared();
}
