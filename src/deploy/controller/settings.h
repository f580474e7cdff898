#pragma once

#include <span>
#include <string>
#include "platform/settings/row.h"

namespace keldra::deploy::controller {

// What `keldra controller` is told at start; app/config fills it from the environment.
struct Settings {
  std::string stack_dir = "/app/stack";
  std::string data_dir = "/app/data";
  std::string project = "keldra";
  std::string app_service = "keldra";
  std::string controller_service = "keldra-controller";
  // KELDRA_IMAGE, trimmed: the job helper's image when neither the desired state nor the
  // controller's own container names one.
  std::string image;
  // The host path of the Docker daemon's socket that helper containers get at
  // /var/run/docker.sock: the daemon the controller itself talks to (DOCKER_HOST).
  std::string docker_socket = "/var/run/docker.sock";
  // KELDRA_STACK_HOST_DIR, trimmed: the stack directory's path on the host; learned from the
  // controller's own container when empty.
  std::string stack_host_dir;
};

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::deploy::controller
