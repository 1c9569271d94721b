// The records of the service directory and the client that reads and writes
// them over HTTP.
//
// The directory is a central registry of applications (QrvaService), their
// deployments (QrvaServiceDeployment), the running instances of each
// deployment (QrvaServiceRegistration, kept in a QrvaServiceRegistrationList),
// version sets that pick one deployment per application (QrvaVersionSet),
// labels that stack version sets (QrvaLabel) and hosts (QrvaMachine). Every
// record but the registration list is JSON-bound: written as one object with
// its keys in ascending byte order and every bound member present; unknown
// keys are skipped on reading and absent ones leave members as they were.
// QrvaPlatformConfig reads an application's platform file and says whether its
// directory record agrees with it.
//
// Setters and stamping operations raise the records' dirty flags; only the
// directory client lowers them (after a successful read). A registration's
// id is "host:port", a generated deployment id "<type>-<md5>", and a version
// set's id the MD5 of its contents: stored data relies on all three.
//
// Directory calls block the calling thread and return 0, 22 (a service name
// that breaks the naming rule, an empty label name, an answer that is not the
// expected JSON, a label chain that is too deep) or the HTTP status / the
// transport error code of the failed request. Every path segment and query
// value taken from a caller or a record is percent-encoded in the URL. They
// must not be called on the process-wide network thread.
#pragma once

#include <vorn/Export.h>
#include <vorn/JsonReader.h>
#include <vorn/JsonSerializable.h>
#include <vorn/JsonWriter.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace vorn {

class DirectoryAccess;

// One running instance of a deployment.
class QRVQD_API QrvaServiceRegistration : public JsonSerializable {
 public:
  enum State : int32_t {
    SERVER_STATE_UNDEFINED = 0,
    SERVER_STATE_INITIALIZING = 1,
    SERVER_STATE_READY = 2,
    SERVER_STATE_BUSY = 3,
    SERVER_STATE_UNREACHABLE = 4,
    SERVER_STATE_DEAD = 5
  };

  QrvaServiceRegistration();

  const std::string& id() const { return m_id; }
  const std::string& host() const { return m_host; }
  const std::string& location() const { return m_location; }
  const std::string& cluster() const { return m_cluster; }
  const std::string& zone() const { return m_zone; }
  const std::string& user() const { return m_user; }
  const std::string& uri() const { return m_uri; }
  State state() const { return m_state; }
  int pid() const { return m_pid; }
  unsigned short port() const { return m_port; }
  bool dirty() const { return m_dirty; }

  // host and port also make the id: the host, then ":port" unless it is 0.
  QrvaServiceRegistration& host(const std::string& h);
  QrvaServiceRegistration& port(unsigned short p);
  QrvaServiceRegistration& location(const std::string& l);
  QrvaServiceRegistration& cluster(const std::string& c);
  QrvaServiceRegistration& zone(const std::string& z);
  QrvaServiceRegistration& user(const std::string& u);
  QrvaServiceRegistration& state(State s);
  QrvaServiceRegistration& pid(int p);

 private:
  friend class DirectoryAccess;
  friend class QrvaServiceRegistrationList;
  void make_id();

  std::string m_id;
  std::string m_host;
  std::string m_location;
  std::string m_cluster;
  std::string m_zone;
  std::string m_user;
  std::string m_uri;
  State m_state;
  int m_pid;
  unsigned short m_port;
  bool m_dirty;
};

// The registrations of one deployment, in insertion order (ids may repeat).
class QRVQD_API QrvaServiceRegistrationList {
 public:
  typedef std::vector<QrvaServiceRegistration> Registrations;

  // Appends a completed copy: an empty host becomes the local host name, an
  // empty id "host:port", an undefined state ready and an empty location the
  // system cluster. 22 (and an error line) for a registration without port.
  int insert(const QrvaServiceRegistration& reg);
  const Registrations& get() const { return m_registrations; }

 private:
  friend class DirectoryAccess;
  Registrations m_registrations;
};

// An object keyed by registration id; reading appends (null changes nothing).
QRVQD_API JsonWriter& operator<<(JsonWriter& w, const QrvaServiceRegistrationList& l);
QRVQD_API JsonReader& operator>>(JsonReader& r, QrvaServiceRegistrationList& l);

// One deployment of an application.
class QRVQD_API QrvaServiceDeployment : public JsonSerializable {
 public:
  enum Type : int32_t {
    TYPE_MANUAL = 0,
    TYPE_COMMAND_LINE = 1,
    TYPE_PREBUILD = 2,
    TYPE_PLATFORM = 3,
    TYPE_ONLINE = 4
  };
  typedef QrvaServiceRegistrationList RegistrationList;
  typedef std::vector<std::string> Environment;
  typedef std::vector<std::string> Arguments;

  QrvaServiceDeployment();

  const std::string& id() const { return m_id; }
  const std::string& service() const { return m_service; }
  const std::string& version() const { return m_version; }
  const std::string& owner() const { return m_owner; }
  const std::string& path() const { return m_path; }
  const Environment& env() const { return m_env; }
  const Arguments& args() const { return m_args; }
  Type type() const { return m_type; }
  unsigned int scale() const { return m_scale; }
  unsigned int polling_timeout() const { return m_polling_timeout; }
  const RegistrationList& registrations() const { return m_registrations; }
  bool dirty() const { return m_dirty; }

  // Marks the deployment changed: the list is handed out for change.
  RegistrationList& registrations();
  QrvaServiceDeployment& env(const Environment& e);
  QrvaServiceDeployment& args(const Arguments& a);
  QrvaServiceDeployment& path(const std::string& p);
  QrvaServiceDeployment& scale(unsigned int s);

  // Replaces the record by the directory's deployment `deployment` of
  // application `service`.
  int read_from_directory(const std::string& service, const std::string& deployment);

 private:
  friend class DirectoryAccess;
  friend class QrvaService;

  RegistrationList m_registrations;
  std::string m_id;
  std::string m_service;
  std::string m_version;
  std::string m_owner;
  std::string m_path;
  Environment m_env;
  Arguments m_args;
  unsigned int m_scale;
  Type m_type;
  unsigned int m_polling_timeout;
  bool m_dirty;
};

// One application.
class QRVQD_API QrvaService : public JsonSerializable {
 public:
  enum Affinity : int32_t { AFFINITY_NONE = 0, AFFINITY_WEAK = 1, AFFINITY_STRONG = 2 };
  enum Deployer : int32_t {
    DEPLOYER_MANUAL = 0,
    DEPLOYER_VERSION_API = 1,
    DEPLOYER_ONLINE = 2,
    DEPLOYER_WEBDEPLOY = 3
  };
  typedef QrvaServiceDeployment Deployment;
  typedef std::vector<std::string> Hostnames;
  typedef std::map<std::string, Deployment> DeploymentMap;
  typedef std::map<std::string, std::map<std::string, std::vector<std::string>>> Environments;

  explicit QrvaService(const std::string& name);

  const std::string& name() const { return m_name; }
  const std::string& owner() const { return m_owner; }
  const std::string& notify() const { return m_notify; }
  const std::string& pool() const { return m_pool; }
  const std::string& source_location() const { return m_source; }
  const Environments& environments() const { return m_environments; }
  Affinity cluster_affinity() const { return m_cluster_affinity; }
  Deployer deployer() const { return m_deployer; }
  const Hostnames& hostnames() const { return m_hostnames; }
  bool dirty() const { return m_dirty; }
  bool deployments_dirty() const { return m_deployments_dirty; }

  void set_owner(const std::string& o);
  void set_notify(const std::string& n);
  void set_pool(const std::string& p);
  void set_source_location(const std::string& s);
  void set_deployer(Deployer d);
  void set_cluster_affinity(Affinity a);
  void set_environments(const Environments& e);
  void add_hostname(const std::string& h);

  // Finds or creates deployment `id` and stamps it with type, version, the
  // service's name and the current user; an empty id is generated as
  // "<type text>-<version>", an empty version as an MD5 of owner, time,
  // host and pid.
  Deployment* insert_deployment(const std::string& id, QrvaServiceDeployment::Type type,
                                const std::string& version);
  Deployment* insert_deployment(QrvaServiceDeployment::Type type, const std::string& version);
  Deployment* insert_deployment(QrvaServiceDeployment::Type type);
  const Deployment* find_deployment(const std::string& id) const;
  // Marks the deployments changed (also when none is found).
  Deployment* find_deployment(const std::string& id);
  void get_deployment_ids(std::vector<std::string>* ids) const;

  int read_from_directory(const std::string& host, int depth);
  int read_from_directory();
  // Sends the changed parts; nothing (and 0) when no flag is set.
  int write_to_directory(const std::string& host) const;
  int write_to_directory() const;
  // Copies the service's own members from the non-production directory to
  // the production one.
  int promote();

 private:
  friend class DirectoryAccess;
  friend class QrvaPlatformConfig;

  std::string m_name;
  std::string m_owner;
  std::string m_notify;
  std::string m_pool;
  std::string m_source;
  Affinity m_cluster_affinity;
  Deployer m_deployer;
  Hostnames m_hostnames;
  DeploymentMap m_deployments;
  Environments m_environments;
  bool m_dirty;
  bool m_deployments_dirty;
};

// One entry of a version set.
class QRVQD_API QrvaVersionInfo : public JsonSerializable {
 public:
  QrvaVersionInfo();

  std::string deployment_id;
};

// A set that picks one deployment per application.
class QRVQD_API QrvaVersionSet : public JsonSerializable {
 public:
  typedef std::map<std::string, QrvaVersionInfo> ServiceMap;

  explicit QrvaVersionSet(const std::string& id);

  void set_deployment(const std::string& service, const std::string& deployment_id);
  void append(const QrvaVersionSet& other);
  const std::string* get_deployment(const std::string& service) const;
  // The explicit id, or the MD5 of the entries (name then deployment id, in
  // name order) computed and kept until the contents change.
  const std::string& id() const;
  void id(const std::string& i) { m_id = i; }
  void services(std::vector<std::string>* names) const;

  int read_from_directory(const std::string& version_id);
  int write_to_directory() const;

 private:
  friend class DirectoryAccess;
  mutable std::string m_id;
  ServiceMap m_service_map;
};

// A named stack of version-set ids with a current one and a parent label.
class QRVQD_API QrvaLabel : public JsonSerializable {
 public:
  typedef std::vector<std::string> VersionSets;

  explicit QrvaLabel(const std::string& label);

  void add_version_set(const std::string& id);
  void remove_version_set(const std::string& id);
  void clear();
  QrvaLabel& parent(const std::string& p);
  const std::string& parent() const { return m_parent; }
  const VersionSets& get_version_sets() const { return m_version_sets; }
  const std::string& label() const { return m_label; }
  const std::string& version_set() const { return m_version_set; }
  int64_t created() const { return m_created; }
  bool dirty() const { return m_dirty; }

  int read_from_directory(const std::string& type);
  int read_from_directory();
  int write_to_directory(const std::string& type) const;
  int write_to_directory() const;

 private:
  friend class DirectoryAccess;
  VersionSets m_version_sets;
  std::string m_parent;
  std::string m_label;
  std::string m_version_set;
  int64_t m_created;
  bool m_dirty;
};

// One host known to the directory; only read.
class QRVQD_API QrvaMachine : public JsonSerializable {
 public:
  explicit QrvaMachine(const std::string& host);

  const std::string& host() const { return m_host; }
  const std::string& cluster() const { return m_cluster; }
  const std::string& location() const { return m_location; }
  const std::string& zone() const { return m_zone; }
  const std::vector<std::string>& pools() const { return m_pools; }
  const std::vector<std::string>& valid_paths() const { return m_paths; }

  int read_from_directory();

 private:
  friend class DirectoryAccess;
  std::string m_host;
  std::string m_cluster;
  std::string m_location;
  std::string m_zone;
  std::vector<std::string> m_pools;
  std::vector<std::string> m_paths;
};

// An application's platform configuration file.
class QRVQD_API QrvaPlatformConfig : public JsonSerializable {
 public:
  typedef QrvaService::Environments Environments;
  typedef std::vector<std::string> ServiceList;

  struct QRVQD_API Owners : public JsonSerializable {
    Owners();
    std::string admin_email;
    std::string notify_email;
    std::string page;  // not part of the file
  };
  struct QRVQD_API Dependencies : public JsonSerializable {
    Dependencies();
    ServiceList front_end;
    ServiceList back_end;
  };

  QrvaPlatformConfig();

  const std::string& name() const { return m_name; }
  const std::string& type() const { return m_type; }
  const std::string& pool() const { return m_pool; }
  const std::string& source_location() const { return m_source_location; }
  const Environments& environments() const { return m_environments; }
  QrvaService::Deployer deployer() const { return m_deployer; }
  QrvaService::Affinity cluster_affinity() const { return m_cluster_affinity; }
  const std::string& admin_email() const { return m_owners.admin_email; }
  const std::string& notify_email() const { return m_owners.notify_email; }
  const ServiceList& fe_dependencies() const { return m_dependencies.front_end; }
  const ServiceList& be_dependencies() const { return m_dependencies.back_end; }

  // 0; 2 when the file cannot be opened; -1 when its JSON is wrong. Only a
  // successful read changes the configuration, and then every member.
  int read_from_file(const std::string& path);
  void swap(QrvaPlatformConfig& other);
  // Pool, owners, source, deployer, affinity and environments agree.
  bool operator==(const QrvaService& service) const;

 private:
  std::string m_name;
  std::string m_type;
  std::string m_pool;
  std::string m_source_location;
  Environments m_environments;
  QrvaService::Deployer m_deployer;
  QrvaService::Affinity m_cluster_affinity;
  Owners m_owners;
  Dependencies m_dependencies;
};

// Enumeration texts: written as in the directory, read by their first word
// without regard to case, with a fallback for anything else.
QRVQD_API std::ostream& operator<<(std::ostream& os, const QrvaServiceRegistration::State& v);
QRVQD_API std::istream& operator>>(std::istream& is, QrvaServiceRegistration::State& v);
QRVQD_API JsonWriter& operator<<(JsonWriter& w, const QrvaServiceRegistration::State& v);
QRVQD_API JsonReader& operator>>(JsonReader& r, QrvaServiceRegistration::State& v);
QRVQD_API std::ostream& operator<<(std::ostream& os, const QrvaServiceDeployment::Type& v);
QRVQD_API std::istream& operator>>(std::istream& is, QrvaServiceDeployment::Type& v);
QRVQD_API JsonWriter& operator<<(JsonWriter& w, const QrvaServiceDeployment::Type& v);
QRVQD_API JsonReader& operator>>(JsonReader& r, QrvaServiceDeployment::Type& v);
QRVQD_API std::ostream& operator<<(std::ostream& os, const QrvaService::Affinity& v);
QRVQD_API std::istream& operator>>(std::istream& is, QrvaService::Affinity& v);
QRVQD_API JsonWriter& operator<<(JsonWriter& w, const QrvaService::Affinity& v);
QRVQD_API JsonReader& operator>>(JsonReader& r, QrvaService::Affinity& v);
QRVQD_API std::ostream& operator<<(std::ostream& os, const QrvaService::Deployer& v);
QRVQD_API std::istream& operator>>(std::istream& is, QrvaService::Deployer& v);
QRVQD_API JsonWriter& operator<<(JsonWriter& w, const QrvaService::Deployer& v);
QRVQD_API JsonReader& operator>>(JsonReader& r, QrvaService::Deployer& v);

// Directory hosts and URLs. QRVA_DIRECTORY_HOST and QRVA_PUBSUB_HOST, when
// set (also empty), replace the built-in choice by system type.
QRVQD_API std::string qrva_directory_host();
QRVQD_API bool qrva_is_prod_system();
QRVQD_API std::string qrva_directory_namespace();
QRVQD_API std::string qrva_pubsub_host();
// "http://" + host + "/qrva" + path; path is used as given.
QRVQD_API std::string qrva_directory_url(const std::string& path);
QRVQD_API std::string qrva_pathname(const std::string& path);
QRVQD_API std::string qrva_objectname(const std::string& path);
// 1 to 63 characters: a lower-case letter, then lower-case letters, digits
// and '-', ending in a letter or digit.
QRVQD_API bool valid_service_name(const std::string& name);

QRVQD_API int qrva_directory_find(std::vector<std::string>* paths, const std::string& object,
                                  const std::string& param, const std::string& val);
// The deployment of `app` that label `l` (or the nearest parent that has
// one) selects: 0, 404 when none does, 22 for a chain deeper than 11.
QRVQD_API int qrva_find_deployment(const std::string& app, const std::string& l, std::string* d);
QRVQD_API int push_version_set_to_label(const std::string& version_set,
                                        const std::string& label_name);
QRVQD_API int pop_version_set_from_label(const std::string& version_set,
                                         const std::string& label_name);
QRVQD_API int erase_deployment_from_directory(const std::string& service,
                                              const std::string& deploy_id);
QRVQD_API int erase_version_set_from_directory(const std::string& ver_set_id);
QRVQD_API int erase_label_from_directory(const std::string& label, const std::string& type);
QRVQD_API int erase_label_from_directory(const std::string& label);

}  // namespace vorn
