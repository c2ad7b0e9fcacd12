// Relay placeholder until the server lands.
