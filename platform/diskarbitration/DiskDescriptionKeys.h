// The keys of a disk's description dictionary, named as the disk-arbitration
// service names them, plus the Linux-only ones this layer adds.
#pragma once

namespace HVDiskKey {
inline constexpr const char* VolumeKind = "DAVolumeKind";
inline constexpr const char* VolumeMountable = "DAVolumeMountable";
inline constexpr const char* VolumeName = "DAVolumeName";
inline constexpr const char* VolumeNetwork = "DAVolumeNetwork";
inline constexpr const char* VolumePath = "DAVolumePath";
inline constexpr const char* VolumeUUID = "DAVolumeUUID";
inline constexpr const char* MediaBlockSize = "DAMediaBlockSize";
inline constexpr const char* MediaBSDMajor = "DAMediaBSDMajor";
inline constexpr const char* MediaBSDMinor = "DAMediaBSDMinor";
inline constexpr const char* MediaBSDName = "DAMediaBSDName";
inline constexpr const char* MediaBSDUnit = "DAMediaBSDUnit";
inline constexpr const char* MediaContent = "DAMediaContent";
inline constexpr const char* MediaEjectable = "DAMediaEjectable";
inline constexpr const char* MediaIcon = "DAMediaIcon";
inline constexpr const char* MediaKind = "DAMediaKind";
inline constexpr const char* MediaLeaf = "DAMediaLeaf";
inline constexpr const char* MediaName = "DAMediaName";
inline constexpr const char* MediaPath = "DAMediaPath";
inline constexpr const char* MediaRemovable = "DAMediaRemovable";
inline constexpr const char* MediaSize = "DAMediaSize";
inline constexpr const char* MediaType = "DAMediaType";
inline constexpr const char* MediaWhole = "DAMediaWhole";
inline constexpr const char* MediaWritable = "DAMediaWritable";
inline constexpr const char* DeviceGUID = "DADeviceGUID";
inline constexpr const char* DeviceInternal = "DADeviceInternal";
inline constexpr const char* DeviceModel = "DADeviceModel";
inline constexpr const char* DevicePath = "DADevicePath";
inline constexpr const char* DeviceProtocol = "DADeviceProtocol";
inline constexpr const char* DeviceRevision = "DADeviceRevision";
inline constexpr const char* DeviceUnit = "DADeviceUnit";
inline constexpr const char* DeviceVendor = "DADeviceVendor";
inline constexpr const char* BusName = "DABusName";
inline constexpr const char* BusPath = "DABusPath";
// Linux: the kernel's sequence number of the disk's media (diskseq), which
// tells a reused name from the disk that had it before.
inline constexpr const char* MediaDiskSeq = "QVMediaDiskSeq";
// Linux: the freedesktop icon name inside the media icon dictionary.
inline constexpr const char* IconName = "IconName";
}  // namespace HVDiskKey
