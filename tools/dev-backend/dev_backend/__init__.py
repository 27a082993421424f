"""Development backend of the ZedeVIV endpoint agent: a peer that speaks the
registration gateway, the backend API, the events WebSocket and the channel
WebSocket, for tests and demonstrations."""
