// Our own declarations of the part of the NVIDIA management library the backend
// calls: return codes, enumeration values, the few records it fills in, and the
// signature of every function, resolved by name at run time. Only what we call is
// here. The library's records are plain C layouts on x86-64/aarch64 Linux; the
// static_asserts pin the sizes the library expects.
#pragma once

#include <cstdint>

namespace gpuz::gpu::nvml {

// Every library function returns one of these codes; 0 is success.
using Return = int;
inline constexpr Return kSuccess = 0;
inline constexpr Return kErrorUninitialized = 1;
inline constexpr Return kErrorInvalidArgument = 2;
inline constexpr Return kErrorNotSupported = 3;
inline constexpr Return kErrorNoPermission = 4;
inline constexpr Return kErrorNotFound = 6;
inline constexpr Return kErrorInsufficientSize = 7;
inline constexpr Return kErrorDriverNotLoaded = 9;
inline constexpr Return kErrorUnknown = 999;

// An opaque device handle; valid for the life of the initialised library.
struct DeviceOpaque;
using Device = DeviceOpaque*;

// Enumerations are passed and returned as C ints.
inline constexpr int kTemperatureGpu = 0;

inline constexpr int kClockGraphics = 0;
inline constexpr int kClockSm = 1;
inline constexpr int kClockMem = 2;

inline constexpr int kMemoryErrorCorrected = 0;
inline constexpr int kMemoryErrorUncorrected = 1;
inline constexpr int kEccCounterAggregate = 1;

inline constexpr int kRetirementMultipleSingleBit = 0;
inline constexpr int kRetirementDoubleBit = 1;

inline constexpr int kFeatureDisabled = 0;
inline constexpr int kFeatureEnabled = 1;

// Field id of the memory (HBM) temperature in the field-value query.
inline constexpr unsigned kFieldMemoryTemperature = 82;

inline constexpr int kValueDouble = 0;
inline constexpr int kValueUnsignedInt = 1;
inline constexpr int kValueUnsignedLong = 2;
inline constexpr int kValueUnsignedLongLong = 3;
inline constexpr int kValueSignedLongLong = 4;

// Number of NVLink link slots a device may have.
inline constexpr unsigned kNvlinkMaxLinks = 18;

// Text buffer sizes the library expects.
inline constexpr unsigned kNameBufferSize = 96;
inline constexpr unsigned kUuidBufferSize = 96;
inline constexpr unsigned kSerialBufferSize = 30;
inline constexpr unsigned kDriverVersionBufferSize = 80;
inline constexpr unsigned kPciBusIdBufferSize = 32;
inline constexpr unsigned kPciBusIdLegacyBufferSize = 16;

// Version-2 memory record: the version word carries the record version in its
// top byte and the record size below it.
struct MemoryV2 {
  unsigned version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
static_assert(sizeof(MemoryV2) == 40);
inline constexpr unsigned kMemoryV2Version = (2u << 24) | static_cast<unsigned>(sizeof(MemoryV2));

struct Utilization {
  unsigned gpu;
  unsigned memory;
};
static_assert(sizeof(Utilization) == 8);

struct PciInfo {
  char bus_id_legacy[kPciBusIdLegacyBufferSize];
  unsigned domain;
  unsigned bus;
  unsigned device;
  unsigned pci_device_id;
  unsigned pci_subsystem_id;
  char bus_id[kPciBusIdBufferSize];  // "domain:bus:device.function"
};
static_assert(sizeof(PciInfo) == 68);

// One compute process, as the version-3 process query fills it.
struct ProcessInfo {
  unsigned pid;
  unsigned long long used_gpu_memory;
  unsigned gpu_instance_id;
  unsigned compute_instance_id;
};
static_assert(sizeof(ProcessInfo) == 24);

union Value {
  double d;
  unsigned ui;
  unsigned long ul;
  unsigned long long ull;
  long long sll;
};
static_assert(sizeof(Value) == 8);

// One request and answer of the field-value query.
struct FieldValue {
  unsigned field_id;
  unsigned scope_id;
  long long timestamp;
  long long latency_usec;
  int value_type;
  Return nvml_return;
  Value value;
};
static_assert(sizeof(FieldValue) == 40);

// Event sets: what the Xid journal listener waits on.
struct EventSetOpaque;
using EventSet = EventSetOpaque*;

inline constexpr Return kErrorTimeout = 10;
inline constexpr unsigned long long kEventTypeXidCriticalError = 8;

// One delivered event; for a critical Xid, `event_data` is the Xid number (999 when
// the driver does not know it).
struct EventData {
  Device device;
  unsigned long long event_type;
  unsigned long long event_data;
  unsigned gpu_instance_id;
  unsigned compute_instance_id;
};
static_assert(sizeof(EventData) == 32);

}  // namespace gpuz::gpu::nvml

// Every library function the backend resolves, as X(name, parameter list). The
// return type of each is `Return`.
#define GPUZ_NVML_FUNCTIONS(X)                                                                                      \
  X(nvmlInit_v2, ())                                                                                                \
  X(nvmlSystemGetDriverVersion, (char* version, unsigned length))                                                   \
  X(nvmlDeviceGetCount_v2, (unsigned* count))                                                                       \
  X(nvmlDeviceGetHandleByIndex_v2, (unsigned index, Device* device))                                                \
  X(nvmlDeviceGetHandleByUUID, (const char* uuid, Device* device))                                                  \
  X(nvmlDeviceGetMemoryInfo_v2, (Device device, MemoryV2* memory))                                                  \
  X(nvmlDeviceGetUtilizationRates, (Device device, Utilization* utilization))                                       \
  X(nvmlDeviceGetTemperature, (Device device, int sensor, unsigned* temperature))                                   \
  X(nvmlDeviceGetPowerUsage, (Device device, unsigned* milliwatts))                                                 \
  X(nvmlDeviceGetEnforcedPowerLimit, (Device device, unsigned* milliwatts))                                         \
  X(nvmlDeviceGetPowerManagementLimit, (Device device, unsigned* milliwatts))                                       \
  X(nvmlDeviceGetPowerManagementLimitConstraints, (Device device, unsigned* min_mw, unsigned* max_mw))              \
  X(nvmlDeviceGetClockInfo, (Device device, int clock, unsigned* mhz))                                              \
  X(nvmlDeviceGetMaxClockInfo, (Device device, int clock, unsigned* mhz))                                           \
  X(nvmlDeviceGetApplicationsClock, (Device device, int clock, unsigned* mhz))                                      \
  X(nvmlDeviceGetName, (Device device, char* name, unsigned length))                                                \
  X(nvmlDeviceGetUUID, (Device device, char* uuid, unsigned length))                                                \
  X(nvmlDeviceGetSerial, (Device device, char* serial, unsigned length))                                            \
  X(nvmlDeviceGetPciInfo_v3, (Device device, PciInfo* pci))                                                         \
  X(nvmlDeviceGetCudaComputeCapability, (Device device, int* major, int* minor))                                    \
  X(nvmlDeviceIsMigDeviceHandle, (Device device, unsigned* is_mig))                                                 \
  X(nvmlDeviceGetDeviceHandleFromMigDeviceHandle, (Device mig_device, Device* device))                              \
  X(nvmlDeviceGetCurrentClocksThrottleReasons, (Device device, unsigned long long* reasons))                        \
  X(nvmlDeviceGetTotalEccErrors, (Device device, int error_type, int counter_type, unsigned long long* count))       \
  X(nvmlDeviceGetRetiredPages, (Device device, int cause, unsigned* page_count, unsigned long long* addresses))      \
  X(nvmlDeviceGetRetiredPages_v2,                                                                                   \
    (Device device, int cause, unsigned* page_count, unsigned long long* addresses, unsigned long long* timestamps)) \
  X(nvmlDeviceGetRetiredPagesPendingStatus, (Device device, int* is_pending))                                       \
  X(nvmlDeviceGetPcieReplayCounter, (Device device, unsigned* value))                                               \
  X(nvmlDeviceGetComputeRunningProcesses_v3, (Device device, unsigned* count, ProcessInfo* infos))                  \
  X(nvmlDeviceGetFieldValues, (Device device, int count, FieldValue* values))                                       \
  X(nvmlDeviceGetCurrPcieLinkGeneration, (Device device, unsigned* generation))                                     \
  X(nvmlDeviceGetMaxPcieLinkGeneration, (Device device, unsigned* generation))                                      \
  X(nvmlDeviceGetCurrPcieLinkWidth, (Device device, unsigned* width))                                               \
  X(nvmlDeviceGetMaxPcieLinkWidth, (Device device, unsigned* width))                                                \
  X(nvmlDeviceGetFanSpeed_v2, (Device device, unsigned fan, unsigned* speed))                                       \
  X(nvmlDeviceGetNvLinkState, (Device device, unsigned link, int* is_active))                                       \
  X(nvmlDeviceGetNvLinkRemotePciInfo_v2, (Device device, unsigned link, PciInfo* pci))                              \
  X(nvmlDeviceSetPersistenceMode, (Device device, int mode))                                                        \
  X(nvmlDeviceSetGpuLockedClocks, (Device device, unsigned min_mhz, unsigned max_mhz))                              \
  X(nvmlDeviceResetGpuLockedClocks, (Device device))                                                                \
  X(nvmlDeviceSetPowerManagementLimit, (Device device, unsigned milliwatts))                                       \
  X(nvmlShutdown, ())                                                                                               \
  X(nvmlEventSetCreate, (EventSet * set))                                                                           \
  X(nvmlDeviceGetSupportedEventTypes, (Device device, unsigned long long* types))                                   \
  X(nvmlDeviceRegisterEvents, (Device device, unsigned long long types, EventSet set))                              \
  X(nvmlEventSetWait_v2, (EventSet set, EventData * data, unsigned timeout_ms))                                     \
  X(nvmlEventSetFree, (EventSet set))
