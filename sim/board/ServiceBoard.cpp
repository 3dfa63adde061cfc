/*
 * Keeps one table that gives each injectable service its name and its default failure status.
 * Lookups by service index the table directly, while serviceNamed searches it by text, so names in
 * messages and names accepted as input come from the same rows.
 */
#include "board/ServiceBoard.h"

#include <iterator>

#include "pi/PublishedValues.h"

namespace sim {

namespace {

struct ServiceEntry {
  Service service;
  const char* name;
  EFI_STATUS failure;
};
// What each service answers when it cannot do its work: the PPI database and the HOB
// list when they are full, a lookup when nothing is there, a device-backed service
// when its device fails.
constexpr ServiceEntry kServices[] = {
    {Service::InstallPpi, "InstallPpi", published::EFI_OUT_OF_RESOURCES},
    {Service::ReInstallPpi, "ReInstallPpi", published::EFI_NOT_FOUND},
    {Service::LocatePpi, "LocatePpi", published::EFI_NOT_FOUND},
    {Service::NotifyPpi, "NotifyPpi", published::EFI_OUT_OF_RESOURCES},
    {Service::GetBootMode, "GetBootMode", published::EFI_DEVICE_ERROR},
    {Service::GetHobList, "GetHobList", published::EFI_DEVICE_ERROR},
    {Service::CreateHob, "CreateHob", published::EFI_OUT_OF_RESOURCES},
    {Service::AllocatePool, "AllocatePool", published::EFI_OUT_OF_RESOURCES},
    {Service::AllocatePages, "AllocatePages", published::EFI_OUT_OF_RESOURCES},
    {Service::Allocation, "allocation", published::EFI_OUT_OF_RESOURCES},
    {Service::GetVariable, "GetVariable", published::EFI_DEVICE_ERROR},
    {Service::Stall, "Stall", published::EFI_DEVICE_ERROR},
    {Service::SmbusExecute, "SmbusExecute", published::EFI_DEVICE_ERROR},
    {Service::PcdSetPointer, "PcdSetPointer", published::EFI_DEVICE_ERROR},
    {Service::PcdSetBoolean, "PcdSetBoolean", published::EFI_DEVICE_ERROR},
};
// Only the number of rows is checked. They must also stand in the order of the enum, because
// entry() uses the value as an index: LocatePpi is 2 and has to be the third row.
static_assert(std::size(kServices) == kServiceCount);

const ServiceEntry& entry(Service service) { return kServices[static_cast<size_t>(service)]; }

}  // namespace

const char* serviceName(Service service) { return entry(service).name; }

std::optional<Service> serviceNamed(const std::string& name) {
  for (const ServiceEntry& known : kServices) {
    // The match is exact and case-sensitive: "allocation" is found, "Allocation" is not.
    if (name == known.name) {
      return known.service;
    }
  }
  return std::nullopt;
}

std::string serviceNames() {
  std::string names;
  for (const ServiceEntry& known : kServices) {
    // The separator goes before every name but the first, so none trails at the end.
    names += names.empty() ? known.name : std::string(", ") + known.name;
  }
  return names;
}

EFI_STATUS defaultFailure(Service service) { return entry(service).failure; }

}  // namespace sim
