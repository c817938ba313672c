// A piece of Modbus equipment for the tests, on Debian's libmodbus: a TCP
// server on 127.0.0.1 or an RTU slave on a serial line (a pty of socat).
//   ModbusEquipment --tcp PORT | --rtu PATH [--unit N] [hADDR=VALUE ...]
// Holds 1000 of each table; hADDR / iADDR / cADDR preset holding registers,
// input registers and coils. Prints "ready" once it serves and
// "write fc=F addr=A value=V" for every write it takes (standard output).
#include <errno.h>
#include <modbus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string tcpPort, rtuPath;
  int unit = 1;
  modbus_mapping_t* map = modbus_mapping_new(1000, 1000, 1000, 1000);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--tcp" && i + 1 < argc) tcpPort = argv[++i];
    else if (a == "--rtu" && i + 1 < argc) rtuPath = argv[++i];
    else if (a == "--unit" && i + 1 < argc) unit = atoi(argv[++i]);
    else if (a.size() > 2 && a.find('=') != std::string::npos) {
      int addr = atoi(a.c_str() + 1);
      long value = strtol(a.c_str() + a.find('=') + 1, nullptr, 0);
      if (addr < 0 || addr >= 1000) continue;
      if (a[0] == 'h') map->tab_registers[addr] = (uint16_t)value;
      if (a[0] == 'i') map->tab_input_registers[addr] = (uint16_t)value;
      if (a[0] == 'c') map->tab_bits[addr] = value != 0;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  modbus_t* ctx = !tcpPort.empty() ? modbus_new_tcp("127.0.0.1", atoi(tcpPort.c_str()))
                                   : modbus_new_rtu(rtuPath.c_str(), 9600, 'N', 8, 1);
  if (ctx == nullptr) return 1;
  int server = -1;
  if (!tcpPort.empty()) {
    server = modbus_tcp_listen(ctx, 1);
    if (server < 0) {
      printf("listen failed: %s\n", modbus_strerror(errno));
      return 1;
    }
  } else {
    modbus_set_slave(ctx, unit);
    if (modbus_connect(ctx) != 0) {
      printf("open failed: %s\n", modbus_strerror(errno));
      return 1;
    }
  }
  printf("ready\n");
  for (;;) {
    if (server >= 0 && modbus_tcp_accept(ctx, &server) < 0) continue;
    for (;;) {
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      int rc = modbus_receive(ctx, query);
      if (rc == 0) continue;
      if (rc < 0) {
        if (server >= 0) break;  // the client went: wait for the next
        continue;
      }
      int h = modbus_get_header_length(ctx);
      int fc = query[h];
      modbus_reply(ctx, query, rc, map);
      if (fc == 5 || fc == 6) {
        int addr = query[h + 1] << 8 | query[h + 2];
        int value = fc == 5 ? map->tab_bits[addr] : map->tab_registers[addr];
        printf("write fc=%d addr=%d value=%d\n", fc, addr, value);
      }
    }
    if (server >= 0) close(modbus_get_socket(ctx));
  }
}
