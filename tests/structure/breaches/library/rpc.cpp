// Fixture: gRPC and the generated messages belong to the containerd client alone.
#include <grpcpp/grpcpp.h>
#include "registry/proto/images.pb.h"
