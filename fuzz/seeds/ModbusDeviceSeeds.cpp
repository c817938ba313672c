// Seeds of the Modbus device-file target: files the device manager itself
// wrote for devices of the model "MBS": a master over TCP with points of
// several combine modes, scales and register lists (one beyond int in its
// poll interval; the same file with one past 32 bits is refused), a master on
// a serial port with its settings and single-register points, and slaves over
// TCP and on a serial port with their table sizes.
#include <jansson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <string>

#include "FuzzModbus.h"
#include "FuzzSeeds.h"

namespace {

const char* kId = "6a1f0e2d-3c4b-4a59-8e7f-0d1c2b3a4958";

// The file of a device made from the text of its data, after a save.
std::string Saved(const std::string& data) {
  fuzz::ModbusRestart(1);
  std::string text = std::string("{\"id\":\"") + kId + "\",\"name\":\"Meter\",\"model\":\"MBS\",\"data\":" + data + "}";
  json_t* j = json_loads(text.c_str(), 0, nullptr);
  VirtualDevice* d = nullptr;
  int rc = VirtualManager_CreateDevice(MBS_MODEL_ID, j, &d);
  json_decref(j);
  if (rc != 0 || d == nullptr) return "";
  std::string saved = VirtualDevice_SaveFile(d, VIRTUALPOINT_DIRTY_SETTINGS) == 0 ? fuzz::FileText(d) : "";
  fuzz::ModbusRestart(1);
  return saved;
}

void WriteAll() {
  if (!fuzz::ModbusSetup()) return;
  const std::string tcp =
      Saved("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":1502,\"slave_id\":17,\"points\":["
            "{\"name\":\"energy\",\"direction\":1,\"type\":3,\"combine\":\"uint32_be\",\"scale\":0.001,"
            "\"registers\":[{\"function\":3,\"address\":100},{\"function\":3,\"address\":101}],\"poll_interval\":500},"
            "{\"name\":\"power\",\"direction\":1,\"type\":11,\"combine\":\"float32_le\",\"offset\":-2.5,"
            "\"registers\":[{\"function\":4,\"address\":7},{\"function\":4,\"address\":9}],\"poll_interval\":3000000000},"
            "{\"name\":\"count\",\"direction\":1,\"type\":5,\"combine\":\"int64_be\","
            "\"registers\":[{\"address\":65532},{\"address\":65533},{\"address\":65534},{\"address\":65535}]},"
            "{\"name\":\"setpoint\",\"direction\":0,\"type\":11,\"combine\":\"raw16s\",\"scale\":0.1,"
            "\"modbus_function\":3,\"modbus_address\":40}]}");
  fuzz::WriteSeed("ModbusDevice", "master-tcp", tcp);
  // The same file with a poll interval one past 32 bits: refused as a whole.
  std::string refused = tcp;
  size_t at = refused.find("3000000000");
  if (at != std::string::npos) refused.replace(at, 10, "4294967296");
  fuzz::WriteSeed("ModbusDevice", "refused-poll-interval", refused);
  fuzz::WriteSeed(
      "ModbusDevice", "master-serial",
      Saved("{\"type\":\"master\",\"port\":\"/dev/ttyUSB3\",\"baud\":19200,\"parity\":\"E\",\"data_bits\":8,"
            "\"stop_bits\":2,\"slave_id\":255,\"points\":["
            "{\"name\":\"relay\",\"direction\":0,\"type\":1,\"modbus_function\":1,\"modbus_address\":3},"
            "{\"name\":\"temp\",\"direction\":1,\"type\":10,\"combine\":\"float64_be\",\"poll_interval\":4294967295,"
            "\"registers\":[{\"address\":0},{\"address\":1},{\"address\":2},{\"address\":3}]},"
            "{\"name\":\"short\",\"direction\":1,\"type\":3,\"combine\":\"uint32_le\",\"modbus_address\":12}]}"));
  fuzz::WriteSeed(
      "ModbusDevice", "slave-tcp",
      Saved("{\"type\":\"slave\",\"tcp_bind\":\"127.0.0.1\",\"tcp_port\":1503,\"nb_bits\":16,\"nb_input_bits\":8,"
            "\"nb_registers\":65536,\"nb_input_registers\":4,\"points\":["
            "{\"name\":\"in\",\"direction\":0,\"type\":2,\"modbus_address\":0},"
            "{\"name\":\"out\",\"direction\":1,\"type\":3,\"combine\":\"uint32_be\","
            "\"registers\":[{\"address\":10},{\"address\":11}]}]}"));
  fuzz::WriteSeed("ModbusDevice", "slave-serial",
                  Saved("{\"type\":\"slave\",\"port\":\"/dev/ttyUSB4\",\"baud\":115200,\"parity\":\"O\",\"points\":["
                        "{\"name\":\"coil\",\"direction\":1,\"type\":1,\"modbus_function\":1,\"modbus_address\":5}]}"));
}

// In a child of its own: the device manager it starts would otherwise stay
// beneath the seed writers after it, which start and stop the worker
// themselves. The root and the storage folder are the parent's, removed at
// its exit.
void Write() {
  fuzz::Setup();
  (void)fuzz::Storage();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) exit(1);
  if (pid == 0) {
    WriteAll();
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) exit(1);
}

fuzz::SeedRegistration registration(Write);

}  // namespace
