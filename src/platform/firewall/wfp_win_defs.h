// Values of the Filtering Platform's management API that MinGW's headers
// (fwpmu.h, fwpmtypes.h) leave out, for the Windows facility and the
// stand-in fwpuclnt.dll of the tests. Each is taken from Microsoft's
// documentation of the Windows SDK's fwpmu.h / fwpmtypes.h, named below;
// they are listed in docs/firewall-writes.md as values to confirm on a real
// Windows machine (FwpmLayerGetByKey0 for the layers).
//
// Windows only; include after <windows.h>.
#pragma once

#include <windows.h>
#include <fwpmu.h>

namespace kestrom::platform::wfp::defs {

// "Filtering Layer Identifiers", learn.microsoft.com/windows/win32/fwp/
// management-filtering-layer-identifiers- : FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4
// {e1cd9fe7-f4b5-4273-96c0-592e487b8650} and _V6
// {a3b42c97-9f04-4672-b87e-cee9c483257f}.
inline constexpr GUID kLayerRecvAcceptV4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr GUID kLayerRecvAcceptV6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};

// "Filtering Condition Identifiers", learn.microsoft.com/windows/win32/fwp/
// filtering-condition-identifiers- : FWPM_CONDITION_IP_REMOTE_ADDRESS
// {b235ae9a-1d64-49b8-a44c-5ff3d9095045}, FWPM_CONDITION_IP_LOCAL_PORT
// {0c1ba1af-5765-453f-af22-a8f791ac775b}, FWPM_CONDITION_IP_PROTOCOL
// {3971ef2b-623e-4f9a-8cb1-6e79b806b9a7}.
inline constexpr GUID kConditionRemoteAddress = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr GUID kConditionLocalPort = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr GUID kConditionProtocol = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};

// "FWPM_PROVIDER0 structure (fwpmtypes.h)": FWPM_PROVIDER_FLAG_PERSISTENT
// 0x00000001. "FWPM_SUBLAYER0 structure": FWPM_SUBLAYER_FLAG_PERSISTENT
// 0x0001. "FWPM_FILTER0 structure": FWPM_FILTER_FLAG_PERSISTENT 0x00000001.
inline constexpr UINT32 kProviderFlagPersistent = 0x00000001;
inline constexpr UINT16 kSublayerFlagPersistent = 0x0001;
inline constexpr UINT32 kFilterFlagPersistent = 0x00000001;

// "FWPM_NET_EVENT_HEADER0 structure (fwpmtypes.h)": the flags saying which
// header fields are set: FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET 0x00000004,
// FWPM_NET_EVENT_FLAG_LOCAL_PORT_SET 0x00000008,
// FWPM_NET_EVENT_FLAG_IP_VERSION_SET 0x00000100.
inline constexpr UINT32 kNetEventRemoteAddrSet = 0x00000004;
inline constexpr UINT32 kNetEventLocalPortSet = 0x00000008;
inline constexpr UINT32 kNetEventIpVersionSet = 0x00000100;

// IPPROTO_TCP, for FWPM_CONDITION_IP_PROTOCOL (an FWP_UINT8).
inline constexpr UINT8 kProtocolTcp = 6;

}  // namespace kestrom::platform::wfp::defs
