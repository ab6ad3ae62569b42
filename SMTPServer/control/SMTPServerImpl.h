// SMTPServerImpl - the inside of an SMTPServer instance: its fields, its controls, its subsystems.
//
// Private to the component; the files that carry out the component's routines include it.
#pragma once

#include <array>
#include <new>
#include <optional>
#include <thread>

#include "SMTPServer/connection/InactivityTimeout.h"
#include "SMTPServer/connection/Listener.h"
#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SlotDispatch.h"
#include "SMTPServer/connection/Surface.h"
#include "SMTPServer/control/SMTPServer.h"
#include "SMTPServer/protocol/CommandInterpreter.h"
#include "SMTPServer/protocol/DataPhase.h"
#include "SMTPServer/spool/SpoolCleanup.h"
#include "SMTPServer/spool/SpoolStore.h"
#include "SMTPServer/types/AuthSettings.h"
#include "SMTPServer/types/EventConnection.h"
#include "SMTPServer/types/MessageLimits.h"
#include "SMTPServer/types/Properties.h"
#include "SMTPServer/types/ProxySettings.h"
#include "SMTPServer/types/TlsSettings.h"

namespace smtp {

struct SMTPServer::Impl {
  // Events of one slot's socket and timer, tagged with the slot.
  struct SlotEvents final : SocketEvents, TimerEvents {
    Impl* impl = nullptr;
    int16_t Index = 0;
    void DataArrival(int32_t bytesTotal) override { impl->OnDataArrival(Index, bytesTotal); }
    void Close() override { impl->OnConnectClose(Index); }
    void OutputDrained() override { impl->OnOutputDrained(Index); }
    void TlsStarted(const NegotiatedTls& negotiated) override {
      impl->OnTlsResult(Index, &negotiated);
    }
    void TlsFailed(const std::string&) override { impl->OnTlsResult(Index, nullptr); }
    void Timer() override { impl->OnTimer(Index); }
  };
  struct ResizeEvents final : SurfaceEvents {
    SMTPServer* owner = nullptr;
    void Resize() override { owner->UserControl_Resize(); }
  };
  struct ListenEvents final : SocketEvents {
    Impl* impl = nullptr;
    void ConnectionRequest(int32_t requestID) override { impl->OnConnectionRequest(requestID); }
  };

  explicit Impl(Platform& p) : platform(p), table(controls, p.Loop(), events), dispatch(table) {
    listenEvents.impl = this;
    table.Clock = [&p] { return p.SteadyTime(); };
    controls.SMTPListen = platform.CreateSocket(listenEvents);
    for (int16_t i = 0; i < SlotCount; ++i) {
      auto& slot = slotEvents[SMTPServerModule::Slot(i)];
      slot.impl = this;
      slot.Index = i;
      controls.SMTPConnect[SMTPServerModule::Slot(i)] = platform.CreateSocket(slot);
      controls.SMTPTimeout[SMTPServerModule::Slot(i)] = platform.CreateTimer(slot);
    }
  }

  ~Impl() {
    // Silently: no reply, no event. Destroying the controls afterwards drops their queued events.
    auto quietClose = [](Socket& socket) {
      try {
        if (socket.State() != sckClosed) socket.Close();
      } catch (...) {
      }
    };
    quietClose(*controls.SMTPListen);
    for (auto& socket : controls.SMTPConnect) quietClose(*socket);
  }

  void PropertyChanged(std::string_view name) {
    if (site) site->PropertyChanged(name);
  }

  // The controls' events. Each handler of a slot runs through the slot's dispatch; one kept
  // for later checks that it still belongs to the session (or timer run) it was raised for.
  void OnConnectionRequest(int32_t requestID) { listener.SMTPListen_ConnectionRequest(requestID); }
  void OnDataArrival(int16_t Index, int32_t bytesTotal) {
    const SessionId session = table.Session(Index);
    dispatch.Run(Index, [this, Index, bytesTotal, session] {
      if (!table.SameSession(Index, session)) return;
      if (!table.State(Index).AwaitingHeader) {
        return interpreter.SMTPConnect_DataArrival(Index, bytesTotal);
      }
      if (listener.SMTPConnect_HeaderArrival(Index)) interpreter.Continue(Index);
    });
  }
  void OnConnectClose(int16_t Index) {
    const SessionId session = table.Session(Index);
    dispatch.Run(Index, [this, Index, session] {
      if (!table.SameSession(Index, session)) return;
      if (table.State(Index).AwaitingHeader) return timeouts.SMTPConnect_Close(Index);
      interpreter.SMTPConnect_Close(Index);
    });
  }
  void OnOutputDrained(int16_t Index) {
    const SessionId session = table.Session(Index);
    dispatch.Run(Index, [this, Index, session] {
      if (table.SameSession(Index, session)) interpreter.SMTPConnect_OutputDrained(Index);
    });
  }
  void OnTlsResult(int16_t Index, const NegotiatedTls* agreed) {
    const SessionId session = table.Session(Index);
    std::optional<NegotiatedTls> started;
    try {
      if (agreed) started = *agreed;
    } catch (const std::bad_alloc&) {
      // No memory to keep what the handshake agreed on: the session ends as if it had failed,
      // never left waiting for a result that was lost.
    }
    dispatch.Run(Index, [this, Index, started = std::move(started), session] {
      if (!table.SameSession(Index, session)) return;
      if (listener.SMTPConnect_TlsResult(Index, started)) interpreter.Upgraded(Index);
    });
  }
  void OnTimer(int16_t Index) {
    const uint32_t run = table.Record(Index).TimerRun;
    dispatch.Run(Index, [this, Index, run] {
      if (table.Record(Index).TimerRun == run) timeouts.SMTPTimeout_Timer(Index);
    });
  }

  Platform& platform;
  Properties props;
  TlsSettings tls;
  AuthSettings auth;
  ProxySettings proxy;
  MessageLimits limits;
  ReplySettings replies;
  std::shared_ptr<ClientLimitTable> perClient;
  ListenSettings listening;
  EventConnection events;
  ControlSite* site = nullptr;
  std::thread::id owner = std::this_thread::get_id();
  // The event adaptors outlive the controls that post to them (members go in reverse order).
  ListenEvents listenEvents;
  std::array<SlotEvents, SlotCount> slotEvents;
  Controls controls;
  SMTPServerModule table;
  SlotDispatch dispatch;
  InactivityTimeout timeouts{table, props};
  Listener listener{platform, table, props, tls, auth, proxy, timeouts, dispatch};
  SpoolStore spool{platform, table.MailPath, events};
  SpoolCleanup cleanup{platform};
  HostStages stages{platform, table, timeouts, dispatch};
  DataPhase data{table, props, spool, stages, dispatch, timeouts};
  Authentication authentication{platform, table, timeouts, dispatch};
  CommandInterpreter interpreter{table, timeouts, data, authentication, stages, dispatch};
  ResizeEvents resizeEvents;
  std::unique_ptr<Surface> surface;
};

}  // namespace smtp
