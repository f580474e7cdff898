/*
 * Checks planning from its parts up to the whole: paths, services, image references and the
 * compose project each have a test, and the last one runs MakePlan over them. The applications are
 * built in memory, so no Docker daemon is involved. One helper gives containers a complete compose
 * project, and the tests then blank or replace just the fields they are about. Expected lists are
 * compared in order, which makes the sorting part of what is checked.
 */
#include "appbackup/server/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/strings.h"

namespace keldra::appbackup::server {
namespace {

using metrics::docker::DockerContainer;
using metrics::docker::DockerMount;

// The defaults describe a container that MakePlan accepts. Tests that want a refusal take
// something away, such as the compose files, or add a second project.
DockerContainer Container(std::string name, std::string service, std::string image,
                          std::vector<DockerMount> mounts = {}) {
  DockerContainer c;
  c.Name = std::move(name);
  c.Service = std::move(service);
  c.Image = std::move(image);
  c.Project = "photos";
  c.ComposeWorkingDir = "/srv/photos";
  c.ComposeConfigFiles = "/srv/photos/compose.yml";
  c.Mounts = std::move(mounts);
  return c;
}

// Mixes mounts to keep with mounts to drop, and has the two containers share one volume, so that
// merging, folding and filtering are checked by a single list.
TEST(ResolvePaths, OnePathPerHostDirectoryWithNestedOnesFolded) {
  Application app;
  // The second container's "/srv/app/data/" has an empty type, a trailing slash and an outer path
  // mounted by the first container. Its socket, "/etc/localtime", "/proc", tmpfs and relative
  // mounts must all vanish, while "/runner/cache" must survive its likeness to "/run".
  app.Containers = {
      Container(
          "/photos-db-1", "db", "postgres:15",
          {{"volume", "photos_db", "/var/lib/docker/volumes/photos_db/_data", "/data", true, 100},
           {"bind", "", "/srv/app", "/app", true, 0},
           {"bind", "", "/srv/app-data", "/x", true, 0}}),
      Container(
          "/photos-web-1", "web", "nginx:1.25",
          {{"volume", "photos_db", "/var/lib/docker/volumes/photos_db/_data", "/ro", false, 300},
           {"", "", "/srv/app/data/", "/data", true, 0},
           {"bind", "", "/var/run/docker.sock", "/var/run/docker.sock", false, 0},
           {"bind", "", "/etc/localtime", "/etc/localtime", false, 0},
           {"bind", "", "/proc/1/net", "/n", false, 0},
           {"tmpfs", "", "/srv/tmp", "/tmp", true, 0},
           {"bind", "", "relative/dir", "/r", true, 0},
           {"bind", "", "/runner/cache", "/c", true, 0}}),
  };
  auto paths = ResolvePaths(app);
  std::vector<std::string> got;
  for (const auto& p : paths) {
    // Each path becomes one line of kind, source, services and size, so a mismatch prints readable
    // text.
    got.push_back(p.kind + " " + p.source + " " + strings::Join(p.services, ",") + " " +
                  std::to_string(p.size));
  }
  // "/srv/app" lists web only because the nested "/srv/app/data" was folded into it, and
  // "/srv/app-data" stays separate because it is a sibling. The volume shows 300, the larger of
  // 100 and 300, not 400.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "bind /runner/cache web 0",
                     "bind /srv/app db,web 0",
                     "bind /srv/app-data db 0",
                     "volume /var/lib/docker/volumes/photos_db/_data db,web 300",
                 }));
  // The volume is last because "/var" sorts after "/srv" and "/runner".
  EXPECT_EQ(paths.back().name, "photos_db");
}

TEST(ResolveServices, GroupsContainersByService) {
  Application app;
  // The second web container has a newer image and is the only one with an update, so the test can
  // tell which fields follow the first container and which gather from all of them.
  auto web2 = Container("/photos-web-2", "web", "nginx:1.27");
  web2.UpdateAvailable = true;
  app.Containers = {Container("/photos-web-1", "web", "nginx:1.25"), web2,
                    Container("/lonely", "", "registry.lan:5000/tools/app")};
  auto services = ResolveServices(app);
  ASSERT_EQ(services.size(), 2u);
  // Services come out by name, so "lonely" precedes "web" although its container was listed last.
  EXPECT_EQ(services[0].service, "lonely");
  EXPECT_EQ(services[0].repo, "registry.lan:5000/tools/app");
  EXPECT_EQ(services[0].tag, "latest");
  // The image of "photos-web-1" stands, as it was listed first; the 1.27 of the second container
  // is not shown.
  EXPECT_EQ(services[1].image, "nginx:1.25");
  EXPECT_EQ(services[1].containers, (std::vector<std::string>{"photos-web-1", "photos-web-2"}));
  // One container with an update is enough for the service.
  EXPECT_TRUE(services[1].update_available);
}

// The cases tell apart the uses of a colon: before a tag, before a registry port, both at once,
// and inside a digest. An empty reference yields an empty repository with the tag "latest".
TEST(SplitImageRef, RepositoryAndTag) {
  struct Case {
    const char* ref;
    const char* repo;
    const char* tag;
  } cases[] = {
      {"app:1.2", "app", "1.2"},
      {"nginx", "nginx", "latest"},
      {"registry.lan:5000/app", "registry.lan:5000/app", "latest"},
      {"registry.lan:5000/app:2", "registry.lan:5000/app", "2"},
      {"app@sha256:abcd", "app", ""},
      {"", "", "latest"},
  };
  for (const Case& c : cases) {
    auto [repo, tag] = SplitImageRef(c.ref);
    EXPECT_EQ(repo, c.repo) << c.ref;
    EXPECT_EQ(tag, c.tag) << c.ref;
  }
}

// Neither container gives a usable working directory, so it has to come from the files.
TEST(ResolveProject, WorkingDirectoryAndSortedFiles) {
  Application app;
  auto a = Container("/a", "a", "x");
  // A single blank rather than an empty string, to show that the value is trimmed before it is
  // tested.
  a.ComposeWorkingDir = " ";
  // The files are listed out of order and with a space after the comma. Once trimmed and sorted,
  // "/srv/p/a.yml" is first and its parent is the expected directory.
  a.ComposeConfigFiles = "/srv/p/z.yml, /srv/p/a.yml";
  auto b = Container("/b", "b", "x");
  b.ComposeWorkingDir = "";
  // Repeats a file of the other container and ends in empty items; neither may add an entry.
  b.ComposeConfigFiles = "/srv/p/a.yml,,";
  app.Containers = {a, b};
  auto [dir, files] = ResolveProject(app);
  EXPECT_EQ(dir, "/srv/p");
  EXPECT_EQ(files, (std::vector<std::string>{"/srv/p/a.yml", "/srv/p/z.yml"}));
}

// Starts with a plan that goes through, then changes one condition at a time and expects the
// matching refusal.
TEST(MakePlan, BlocksWhatTheSystemMustNotTouch) {
  Application app;
  app.Containers = {Container("/photos-web-1", "web", "nginx:1.25",
                              {{"bind", "", "/srv/photos/data", "/d", true, 42}})};
  // An empty readiness reason means jobs can run, and the host id left at 0 stands for this node.
  PlanInputs ready{.self_project = "keldra"};
  Plan plan = MakePlan("photos", app, ready);
  // A status is true on success, so this says that nothing blocks the plan.
  EXPECT_TRUE(plan.block);
  EXPECT_EQ(plan.host_id, kLocalHostID);
  EXPECT_TRUE(plan.local);
  EXPECT_EQ(plan.total_size, 42);
  // Pins the exact JSON, key order included. "blocked" is absent because it is empty, and the
  // status itself has no field in the record.
  EXPECT_EQ(record::ToJson(plan).dump(),
            R"({"project":"photos","host_id":1,"local":true,)"
            R"("compose_files":["/srv/photos/compose.yml"],"project_dir":"/srv/photos",)"
            R"("paths":[{"kind":"bind","source":"/srv/photos/data","services":["web"],)"
            R"("size":42}],"services":[{"service":"web","image":"nginx:1.25","repo":"nginx",)"
            R"("tag":"1.25","containers":["photos-web-1"],"update_available":false}],)"
            R"("total_size":42})");

  Application two = app;
  two.Containers.push_back(Container("/other-1", "x", "y"));
  two.Containers.back().Project = "other";
  two.Containers.back().ComposeConfigFiles = "";
  // With the compose files gone as well, two refusals apply at once. The case expects the one
  // about two projects, which proves that it is checked before the missing files.
  for (auto& c : two.Containers) c.ComposeConfigFiles.clear();
  Application no_files = app;
  no_files.Containers[0].ComposeConfigFiles.clear();

  // The cases point at the applications above instead of copying them. A null sentinel means that
  // only the message is compared.
  struct Case {
    std::string name;
    std::string project;
    const Application* app;
    PlanInputs in;
    const Sentinel* sentinel;
    std::string blocked;
  } cases[] = {
      {"other node",
       "photos",
       &app,
       {.host_id = 2, .self_project = "keldra"},
       &kErrOtherNode,
       std::string(kErrOtherNode.Message())},
      {"own stack", "KELDRA", &app, ready, &kErrOwnStack, std::string(kErrOwnStack.Message())},
      {"two projects", "photos", &two, ready, nullptr,
       "this card groups 2 separate compose projects; back up and update each project from its "
       "own card"},
      {"no compose file", "photos", &no_files, ready, nullptr,
       "this application has no compose file on disk (it was not deployed with docker compose), "
       "so there is nothing to snapshot or rewrite"},
      {"no controller",
       "photos",
       &app,
       {.self_project = "keldra",
        .readiness_reason = std::string(kErrNoController.Message()),
        .controller_missing = true},
       &kErrNoController,
       std::string(kErrNoController.Message())},
      {"no repository",
       "photos",
       &app,
       {.self_project = "keldra", .readiness_reason = "No backup repository configured yet."},
       nullptr,
       "No backup repository configured yet."},
  };
  for (const Case& c : cases) {
    // The "own stack" case passes "KELDRA" against "keldra", so it also covers the comparison
    // without regard to case.
    Plan p = MakePlan(c.project, *c.app, c.in);
    ASSERT_FALSE(p.block) << c.name;
    // The text for clients and the error for callers must agree, since they are stored separately
    // in the plan.
    EXPECT_EQ(p.blocked, c.blocked) << c.name;
    EXPECT_EQ(p.block.error().Message(), c.blocked) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(p.block.error().Is(*c.sentinel)) << c.name;
    }
    // A blocked plan still shows what it found.
    EXPECT_EQ(p.services.size(), c.app->Containers.size() == 1 ? 1u : 2u) << c.name;
  }
}

}  // namespace
}  // namespace keldra::appbackup::server
