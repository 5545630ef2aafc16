// Placeholder separation worker: no separation model is installed for it and
// nothing starts it; every separation request is refused so playback keeps
// the original track.
self.onmessage = (e) => {
  const msg = (e && e.data) || {};
  switch (msg.type) {
    case 'ping': self.postMessage({ type: 'pong' }); break;
    case 'cancel': self.postMessage({ type: 'cancelled', jobId: msg.jobId }); break;
    case 'separate':
      self.postMessage({ type: 'error', jobId: msg.jobId, code: 'MODEL_NOT_APPROVED',
        message: 'Instant Stems are under development. No separation model is installed. Playback continues with the original track.' });
      break;
    default: self.postMessage({ type: 'error', jobId: msg.jobId, code: 'UNKNOWN_MESSAGE', message: 'Unknown stems worker message' });
  }
};
