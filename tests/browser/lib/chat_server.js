// A stand-in for Twitch chat: a plain WebSocket server that speaks just enough IRC for the
// service's chat client. Tests use it to have viewers type commands.
"use strict";

const http = require("node:http");
const crypto = require("node:crypto");

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

function frame(opcode, payload) {
  const body = Buffer.from(payload);
  let head;
  if (body.length < 126) {
    head = Buffer.from([0x80 | opcode, body.length]);
  } else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([head, body]);
}

class ChatServer {
  constructor() {
    this.sockets = new Set();
    this.received = []; // every line the service sent, in order
    this.server = http.createServer((req, res) => {
      res.writeHead(426);
      res.end();
    });
    this.server.on("upgrade", (req, socket) => this._accept(req, socket));
  }

  listen() {
    return new Promise((resolve) => {
      this.server.listen(0, "127.0.0.1", () => {
        this.port = this.server.address().port;
        this.url = "ws://127.0.0.1:" + this.port + "/";
        resolve(this);
      });
    });
  }

  // True once the service has joined the channel.
  get joined() {
    return this.received.some((line) => line.startsWith("JOIN #"));
  }

  async waitJoined(timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    while (!this.joined || this.sockets.size === 0) {
      if (Date.now() > deadline) throw new Error("the service did not join the fake chat");
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  // A viewer types `text` in the channel.
  say(login, text, { display = login, mod = false, channel = "teststream" } = {}) {
    const tags = `@badges=${mod ? "moderator/1" : ""};display-name=${display};mod=${mod ? 1 : 0}`;
    const line = `${tags} :${login}!${login}@${login}.tmi.twitch.tv PRIVMSG #${channel} :${text}\r\n`;
    for (const s of this.sockets) s.write(frame(0x1, line));
  }

  // Ends every connection and stops listening: the service's chat sends are dropped from then on.
  close() {
    for (const s of this.sockets) s.destroy();
    this.sockets.clear();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  _accept(req, socket) {
    const key = req.headers["sec-websocket-key"];
    const accept = crypto.createHash("sha1").update(key + GUID).digest("base64");
    socket.write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    this.sockets.add(socket);
    let buffer = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        if (buffer.length < 2) return;
        const opcode = buffer[0] & 0x0f;
        const masked = (buffer[1] & 0x80) !== 0;
        let length = buffer[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          offset = 10;
        }
        const maskAt = offset;
        if (masked) offset += 4;
        if (buffer.length < offset + length) return;
        const payload = Buffer.from(buffer.subarray(offset, offset + length));
        if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= buffer[maskAt + (i % 4)];
        buffer = buffer.subarray(offset + length);
        if (opcode === 0x1) {
          for (const line of payload.toString("utf8").split("\r\n")) if (line) this.received.push(line);
        } else if (opcode === 0x8) {
          socket.end(frame(0x8, payload.subarray(0, 2)));
        } else if (opcode === 0x9) {
          socket.write(frame(0xa, payload));
        }
      }
    });
    const forget = () => this.sockets.delete(socket);
    socket.on("close", forget);
    socket.on("error", forget);
  }
}

module.exports = { ChatServer };
